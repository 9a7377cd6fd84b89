#include "kivo_system_packages.h"

#include <dirent.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_option.h"

namespace {

using dir_ptr = kivo::c_handle<DIR, closedir>;

std::string read_text(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string_view trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(" \t\r") + 1 - first);
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<kivo_system_db> kivo_system_packages_find(const std::string &root) {
  const std::string base = root == "/" ? "" : root;
  struct layout {
    kivo_system_db::kind type;
    const char *dir;
  };
  for (const layout &l : {layout{kivo_system_db::kind::dpkg, "/var/lib/dpkg"},
                          layout{kivo_system_db::kind::opkg, "/usr/lib/opkg"},
                          layout{kivo_system_db::kind::opkg, "/var/lib/opkg"}}) {
    kivo_system_db db{l.type, base + l.dir + "/status", base + l.dir + "/info"};
    if (kivo_path_exists(db.status, true)) {
      return db;
    }
  }
  return std::nullopt;
}

std::string kivo_system_root() {
  const std::string root = kivo_option_info ? kivo_option_info->install_path : std::string();
  return root.empty() ? "/" : root;
}

std::string kivo_system_dpkg_admindir(const std::string &root) {
  return (root == "/" ? "" : root) + "/var/lib/dpkg";
}

bool kivo_system_has_dpkg_database(const std::string &root) {
  const auto db = kivo_system_packages_find(root);
  return db && db->type == kivo_system_db::kind::dpkg;
}

std::vector<kivo_control_fields> kivo_control_parse(std::string_view text) {
  std::vector<kivo_control_fields> stanzas(1);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (trimmed(line).empty()) {
      if (!stanzas.back().empty()) {
        stanzas.emplace_back();
      }
      continue;
    }
    if (line[0] == '#') {
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      if (!stanzas.back().empty()) {
        std::string &value = stanzas.back().back().second;
        value += '\n';
        value += trimmed(line);
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    stanzas.back().emplace_back(std::string(trimmed(line.substr(0, colon))),
                                std::string(trimmed(line.substr(colon + 1))));
  }
  if (stanzas.back().empty()) {
    stanzas.pop_back();
  }
  return stanzas;
}

std::string kivo_control_get(const kivo_control_fields &fields, std::string_view name) {
  for (const auto &[field, value] : fields) {
    if (same_name(field, name)) {
      return value;
    }
  }
  return "";
}

kivo_control_fields kivo_control_read(const std::string &file) {
  auto stanzas = kivo_control_parse(read_text(file));
  return stanzas.empty() ? kivo_control_fields{} : std::move(stanzas.front());
}

std::vector<kivo_system_package> kivo_system_packages_list(const std::string &root) {
  std::vector<kivo_system_package> packages;
  const auto db = kivo_system_packages_find(root);
  if (!db) {
    return packages;
  }
  for (const kivo_control_fields &stanza : kivo_control_parse(read_text(db->status))) {
    kivo_system_package p;
    p.name = kivo_control_get(stanza, "Package");
    if (p.name.empty()) {
      continue;
    }
    p.version = kivo_control_get(stanza, "Version");
    p.architecture = kivo_control_get(stanza, "Architecture");
    p.provides = kivo_control_get(stanza, "Provides");
    // "WANT FLAG STATE": what is wanted does not matter, only what is there (as dpkg decides).
    std::istringstream status(kivo_control_get(stanza, "Status"));
    std::string want;
    std::string flag;
    std::string state;
    status >> want >> flag >> state;
    p.installed = state == "installed" && flag != "reinstreq";
    packages.push_back(std::move(p));
  }
  return packages;
}

std::unordered_map<std::string, std::string> kivo_system_packages_owners(
    const std::string &root, const std::vector<std::string> &keys) {
  std::unordered_map<std::string, std::string> owners;
  const auto db = kivo_system_packages_find(root);
  if (!db || keys.empty()) {
    return owners;
  }
  std::unordered_map<std::string_view, bool> wanted;
  wanted.reserve(keys.size());
  for (const std::string &k : keys) {
    wanted.emplace(k, false);
  }
  const std::string base = root == "/" ? "" : root;
  dir_ptr dir(opendir(db->info.c_str()));
  if (!dir) {
    return owners;
  }
  std::string key;
  while (const dirent *e = readdir(dir.get())) {
    const std::string_view name(e->d_name);
    if (!name.ends_with(".list") || name.size() == 5) {
      continue;
    }
    const std::string text = read_text(db->info + "/" + e->d_name);
    std::string_view rest(text);
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      // opkg may follow the path with a tab, the mode and a link's target.
      line = line.substr(0, line.find('\t'));
      while (line.size() > 1 && line.back() == '/') {
        line.remove_suffix(1);
      }
      if (line.empty() || line[0] != '/' || line == "/" || line == "/.") {
        continue;
      }
      key.assign(base).append(line);
      const auto it = wanted.find(key);
      if (it != wanted.end() && !it->second) {
        it->second = true;
        owners.emplace(key, std::string(name.substr(0, name.size() - 5)));
      }
    }
  }
  return owners;
}
