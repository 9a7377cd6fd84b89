#include "kivo_triggers.h"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kivo_handle.h"
#include "kivo_option.h"
#include "kivo_path_index.h"
#include "kivo_process.h"
#include "kivo_step.h"
#include "kivo_system_packages.h"
#include "kivo_task_system.h"
#include "libkivo_log.h"

namespace {

using dir_ptr = kivo::c_handle<DIR, closedir>;

constexpr const char *kToolPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// PATH as ROOT sees it ("/" for ROOT itself); none when PATH is not inside ROOT.
std::optional<std::string> inside_root(const std::string &root, const std::string &path) {
  if (root == "/") {
    return path;
  }
  if (path == root) {
    return std::string("/");
  }
  if (path.starts_with(root + "/")) {
    return path.substr(root.size());
  }
  return std::nullopt;
}

// The first of the directories of the tool path that holds an executable NAME, or "".
std::string find_tool(const char *name) {
  std::istringstream dirs(kToolPath);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string path = dir + "/" + name;
    if (access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return "";
}

// The environment of the tools run here: what dpkg gives its maintainer scripts to go on with.
std::vector<std::string> tool_environment() {
  const char *frontend = getenv("DEBIAN_FRONTEND");
  return {std::string("PATH=") + kToolPath,
          std::string("DEBIAN_FRONTEND=") + (frontend != nullptr ? frontend : "noninteractive")};
}

// Runs ARGV; its output goes to the log. True when it exited with status 0, else after a WARN.
bool run_tool(const std::vector<std::string> &argv) {
  std::string shown;
  for (const auto &a : argv) {
    shown += (shown.empty() ? "" : " ") + a;
  }
  const unsigned limit = kivo_option_info ? kivo_option_info->script_timeout : 0;
  const kivo_process_result r =
      kivo_process_run(argv, tool_environment(), limit, kivo_task_stop_requested, 10, 4096);
  const bool ok = r.how == kivo_process_result::outcome::exited && r.value == 0;
  if (!r.output.empty()) {
    KLOG_INFO("output of %s: %s", shown.c_str(), libkivo_log_peer_text(r.output).c_str());
  }
  if (!ok) {
    KLOG_WARN("%s failed (%s %d): the package stays installed", shown.c_str(),
              r.how == kivo_process_result::outcome::exited ? "exit status" : "outcome",
              r.how == kivo_process_result::outcome::exited ? r.value : static_cast<int>(r.how));
  }
  return ok;
}

// The options that point a dpkg tool at ROOT.
std::vector<std::string> root_options(const std::string &root) {
  if (root == "/") {
    return {};
  }
  return {"--root=" + root};
}

// Library directories as ldconfig reads them from ROOT: the trusted ones and those of
// etc/ld.so.conf with its include lines (globs, resolved inside ROOT).
void read_ld_conf(const std::string &root, const std::string &file, std::set<std::string> &dirs,
                  int depth) {
  std::ifstream in(file);
  std::string line;
  while (depth < 8 && std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) {
      continue;
    }
    if (word == "include") {
      while (words >> word) {
        const std::string prefix = root == "/" ? "" : root;
        const std::string pattern =
            word.starts_with('/') ? prefix + word : file.substr(0, file.rfind('/') + 1) + word;
        glob_t g{};
        if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
          for (size_t i = 0; i < g.gl_pathc; ++i) {
            read_ld_conf(root, g.gl_pathv[i], dirs, depth + 1);
          }
        }
        globfree(&g);
      }
      continue;
    }
    do {
      while (word.size() > 1 && word.ends_with('/')) {
        word.pop_back();
      }
      if (word.starts_with('/')) {
        dirs.insert(word);
      }
    } while (words >> word);
  }
}

std::set<std::string> library_dirs(const std::string &root) {
  std::set<std::string> dirs = {"/lib", "/usr/lib", "/lib64", "/usr/lib64", "/lib32", "/usr/lib32"};
  read_ld_conf(root, (root == "/" ? "" : root) + "/etc/ld.so.conf", dirs, 0);
  return dirs;
}

// The names of PACKAGE's "triggers" file whose directive is KIND, KIND-await or KIND-noawait, in
// order, without repeats.
std::vector<std::string> declared(const kivo_package &package, const std::string &kind) {
  std::ifstream in(kivo_step_path(kivo_package_get_path, &package) + "/control/triggers");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string directive;
    std::string name;
    if ((words >> directive >> name) &&
        (directive == kind || directive == kind + "-await" || directive == kind + "-noawait") &&
        std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> kivo_triggers_declared(const kivo_package &package) {
  return declared(package, "activate");
}

std::string kivo_triggers_own(const kivo_package &package,
                              const std::vector<std::string> &touched) {
  const std::string root = kivo_system_root();
  if (package.package_type != KIVO_PACKAGE_TYPE_DEB || !kivo_system_has_dpkg_database(root)) {
    return "";
  }
  std::vector<std::string> active = declared(package, "activate");
  std::ifstream pending(kivo_system_dpkg_admindir(root) + "/triggers/Unincorp");
  std::string line;
  while (std::getline(pending, line)) {
    std::istringstream words(line);
    std::string name;
    if (words >> name) {
      active.push_back(name);
    }
  }
  std::string own;
  for (const auto &interest : declared(package, "interest")) {
    const bool file = interest.starts_with('/');
    const bool hit =
        std::find(active.begin(), active.end(), interest) != active.end() ||
        (file && std::any_of(touched.begin(), touched.end(), [&](const std::string &p) {
           const auto in = inside_root(root, p);
           return in && (*in == interest || in->starts_with(interest + "/"));
         }));
    if (hit) {
      own += (own.empty() ? "" : " ") + interest;
    }
  }
  return own;
}

std::vector<std::string> kivo_triggers_file_matches(const std::string &root,
                                                    const std::vector<std::string> &paths) {
  std::ifstream in(kivo_system_dpkg_admindir(root) + "/triggers/File");
  std::vector<std::string> matches;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string interest;
    if (!(words >> interest) || !interest.starts_with('/') ||
        std::find(matches.begin(), matches.end(), interest) != matches.end()) {
      continue;
    }
    for (const auto &p : paths) {
      if (p == interest || p.starts_with(interest == "/" ? interest : interest + "/")) {
        matches.push_back(interest);
        break;
      }
    }
  }
  return matches;
}

std::vector<std::string> kivo_triggers_package_paths(const kivo_package &package) {
  std::ifstream in(kivo_step_path(kivo_package_get_file_list_file, &package));
  const std::string install = package.installation_path.value_or("");
  std::vector<std::string> paths;
  std::string line;
  while (std::getline(in, line)) {
    if (auto key = kivo_path_index_key(install, line); key && *key != "/") {
      paths.push_back(std::move(*key));
    }
  }
  return paths;
}

void kivo_triggers_run(const kivo_package &package, const std::vector<std::string> &touched) {
  const std::string root = kivo_system_root();
  std::vector<std::string> seen;  // TOUCHED as the root sees them
  for (const auto &p : touched) {
    if (auto in = inside_root(root, p)) {
      seen.push_back(std::move(*in));
    }
  }
  if (!kivo_system_has_dpkg_database(root)) {
    const std::set<std::string> dirs = library_dirs(root);
    const bool library = std::any_of(seen.begin(), seen.end(), [&](const std::string &p) {
      const size_t slash = p.rfind('/');
      return slash != std::string::npos && dirs.count(slash == 0 ? "/" : p.substr(0, slash)) != 0;
    });
    if (!library) {
      return;
    }
    const std::string ldconfig = find_tool("ldconfig");
    if (ldconfig.empty()) {
      KLOG_WARN("a library directory changed, but ldconfig is not there to update its cache");
      return;
    }
    std::vector<std::string> argv = {ldconfig};
    if (root != "/") {
      argv.insert(argv.end(), {"-r", root});
    }
    run_tool(argv);
    return;
  }
  if (package.package_type != KIVO_PACKAGE_TYPE_DEB) {
    return;
  }
  std::vector<std::string> names = kivo_triggers_declared(package);
  for (auto &m : kivo_triggers_file_matches(root, seen)) {
    if (std::find(names.begin(), names.end(), m) == names.end()) {
      names.push_back(std::move(m));
    }
  }
  const std::string trigger = find_tool("dpkg-trigger");
  const std::string dpkg = find_tool("dpkg");
  if (trigger.empty() || dpkg.empty()) {
    KLOG_WARN(
        "the root holds a dpkg database, but dpkg-trigger or dpkg is not there: no trigger "
        "processed");
    return;
  }
  // The package is none of dpkg's, so nothing of dpkg's can await it: every activation is
  // "noawait".
  for (const auto &name : names) {
    KLOG_INFO("activating trigger %s for %s", name.c_str(), package.app_name.c_str());
    std::vector<std::string> argv = {trigger};
    const std::vector<std::string> options = root_options(root);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--no-await", name});
    run_tool(argv);
  }
  // Run even when nothing was activated here: the package's own scripts may have called
  // dpkg-trigger.
  std::vector<std::string> argv = {dpkg};
  const std::vector<std::string> options = root_options(root);
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--triggers-only", "--pending"});
  run_tool(argv);
}
