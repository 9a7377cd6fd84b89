#include "kivo_path_index.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_app.h"
#include "kivo_archive.h"
#include "kivo_file.h"
#include "kivo_step.h"
#include "libkivo_log.h"

namespace {

// The apps holding one path: nearly always one, so the first needs no allocation.
struct owners {
  uint32_t first = 0;
  std::vector<uint32_t> more;
};

class path_index {
 public:
  void clear() {
    paths_.clear();
    names_.clear();
    ids_.clear();
    held_.clear();
  }

  void remove_app(const std::string &app) {
    const auto id = ids_.find(app);
    if (id == ids_.end()) {
      return;
    }
    for (const std::string *key : held_[id->second]) {
      const auto it = paths_.find(*key);  // KEY dies with the node: not read after an erase
      if (it == paths_.end()) {
        continue;
      }
      owners &o = it->second;
      if (o.first == id->second) {
        if (o.more.empty()) {
          paths_.erase(it);
          continue;
        }
        o.first = o.more.back();
        o.more.pop_back();
      } else {
        std::erase(o.more, id->second);
      }
    }
    held_[id->second].clear();
    held_[id->second].shrink_to_fit();
  }

  void add(const std::string &app, std::vector<std::string> &&keys) {
    const uint32_t id = id_of(app);
    std::vector<const std::string *> &held = held_[id];
    held.reserve(held.size() + keys.size());
    for (std::string &key : keys) {
      auto [it, inserted] = paths_.try_emplace(std::move(key), owners{id, {}});
      if (!inserted) {
        owners &o = it->second;
        if (o.first == id || std::find(o.more.begin(), o.more.end(), id) != o.more.end()) {
          continue;  // listed twice by the same app
        }
        o.more.push_back(id);
      }
      // Keys of an unordered_map stay where they are until their node is erased.
      held.push_back(&it->first);
    }
  }

  // An app other than APP holding KEY whose files TAKEN (may be empty) does not give up.
  [[nodiscard]] std::optional<std::string> other_owner(
      const std::string &key, const std::string &app,
      const std::function<bool(const std::string &)> &taken = {}) const {
    const auto it = paths_.find(key);
    if (it == paths_.end()) {
      return std::nullopt;
    }
    const auto is_other = [&](uint32_t id) {
      return names_[id] != app && !(taken && taken(names_[id]));
    };
    if (is_other(it->second.first)) {
      return names_[it->second.first];
    }
    for (uint32_t id : it->second.more) {
      if (is_other(id)) {
        return names_[id];
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] size_t size() const { return paths_.size(); }

 private:
  uint32_t id_of(const std::string &app) {
    const auto [it, inserted] = ids_.try_emplace(app, static_cast<uint32_t>(names_.size()));
    if (inserted) {
      names_.push_back(app);
      held_.emplace_back();
    }
    return it->second;
  }

  std::unordered_map<std::string, owners> paths_;
  std::vector<std::string> names_;  // by app id; an id is never reused
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<std::vector<const std::string *>> held_;  // by app id: the keys the app holds
};

std::mutex index_mutex;
path_index index_data;  // guarded by index_mutex

// What one app's installed package says it holds: where its file list lies and where it unpacked.
struct listed_app {
  std::string name;
  std::string install;
  std::string file_list;
};

listed_app listing_of(const std::string &app, const kivo_package &package) {
  return {app, package.installation_path.value_or(""),
          kivo_step_path(kivo_package_get_file_list_file, &package)};
}

// The index keys of the file list of A (read unlocked: it can be long).
std::vector<std::string> read_keys(const listed_app &a) {
  std::vector<std::string> keys;
  std::ifstream in(a.file_list);
  std::string line;
  while (std::getline(in, line)) {
    if (auto key = kivo_path_index_key(a.install, line); key && *key != "/") {
      keys.push_back(std::move(*key));
    }
  }
  return keys;
}

int conflict_fail(kivo_task &t, const std::string &message) {
  KLOG_ERROR("%s", libkivo_log_peer_text(message).c_str());
  t.error_msg = message;
  return -2;
}

}  // namespace

std::optional<std::string> kivo_path_index_key(std::string_view installation_path,
                                               std::string_view entry) {
  std::string key;
  key.reserve(installation_path.size() + entry.size() + 1);
  for (std::string_view part : {installation_path, entry}) {
    while (!part.empty()) {
      const size_t slash = part.find('/');
      const std::string_view component = part.substr(0, slash);
      part.remove_prefix(slash == std::string_view::npos ? part.size() : slash + 1);
      if (component == "..") {
        return std::nullopt;
      }
      if (!component.empty() && component != ".") {
        key += '/';
        key += component;
      }
    }
  }
  if (key.empty()) {
    key.push_back('/');
  }
  return key;
}

void kivo_path_index_build() {
  std::vector<listed_app> apps;
  {
    auto package_lk = kivo_package_list_lock();
    if (kivo_app_list) {
      std::lock_guard app_lk(kivo_app_list->mutex);
      for (auto *n = kivo_app_list->head.get(); n != nullptr; n = n->next) {
        if (n->data && n->data->package != nullptr) {
          apps.push_back(listing_of(n->data->name, *n->data->package));
        }
      }
    }
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> read;
  for (const listed_app &a : apps) {
    read.emplace_back(a.name, read_keys(a));
  }
  std::lock_guard lk(index_mutex);
  index_data.clear();
  for (auto &[name, keys] : read) {
    index_data.add(name, std::move(keys));
  }
  KLOG_INFO("installed paths of %zu apps indexed: %zu paths", apps.size(), index_data.size());
}

void kivo_path_index_set_app(const std::string &app, const kivo_package *package) {
  std::vector<std::string> keys;
  if (package != nullptr) {
    keys = read_keys(listing_of(app, *package));
  }
  std::lock_guard lk(index_mutex);
  index_data.remove_app(app);
  index_data.add(app, std::move(keys));
}

void kivo_path_index_remove_app(const std::string &app) {
  std::lock_guard lk(index_mutex);
  index_data.remove_app(app);
}

std::optional<std::string> kivo_path_index_other_owner(std::string_view path,
                                                       const std::string &app) {
  const auto key = kivo_path_index_key("", path);
  if (!key) {
    return std::nullopt;
  }
  std::lock_guard lk(index_mutex);
  return index_data.other_owner(*key, app);
}

size_t kivo_path_index_size() {
  std::lock_guard lk(index_mutex);
  return index_data.size();
}

int kivo_path_index_check_conflicts(kivo_task *t,
                                    const std::function<bool(const std::string &)> &may_take,
                                    std::vector<std::string> *files) {
  if (t == nullptr || !t->app_name) {
    return -2;
  }
  const kivo_package *package =
      kivo_package_find(t->app_name->c_str(), t->target_version.value_or("").c_str(), false, false);
  if (package == nullptr) {
    return kivo_step_fail(*t, "package not exist", "Package not exist");
  }
  std::string data = package->package_type == KIVO_PACKAGE_TYPE_KPKG
                         ? kivo_step_path(kivo_package_get_path, package) + "/data.tar"
                         : package->data_file.value_or("");
  if (package->data_type == KIVO_PACKAGE_DATA_TYPE_URL) {
    // Data from a URL of its own is checked once it has arrived, at unpacking.
    data = kivo_step_path(kivo_package_get_data_file, package);
    if (!kivo_path_exists(data, true)) {
      return 0;
    }
  }
  if (data.empty()) {
    return 0;
  }
  const std::string install = package->installation_path.value_or("");
  // The archive is read with no lock held; the index is asked once, for all its files.
  std::vector<std::string> keys;
  std::string reason;
  const int read = kivo_archive_read_all(
      data.c_str(),
      [&](const char *name, bool directory) {
        // An unsafe name (a ".." component) is refused by the unpacking's own checks.
        if (auto key = kivo_path_index_key(install, name); !directory && key) {
          keys.push_back(std::move(*key));
        }
      },
      &reason);
  // A digest that matched and an archive that cannot be read: no further attempt can do better.
  if (read != 0) {
    return conflict_fail(*t, "Package archive unreadable: " + reason);
  }
  if (const int r = kivo_path_index_check_keys(*t, keys, may_take); r != 0) {
    return r;
  }
  if (files != nullptr) {
    *files = std::move(keys);
  }
  return 0;
}

int kivo_path_index_check_keys(kivo_task &t, const std::vector<std::string> &keys,
                               const std::function<bool(const std::string &)> &may_take) {
  if (!t.app_name) {
    return -2;
  }
  std::optional<std::string> conflict;
  {
    std::lock_guard lk(index_mutex);
    for (const std::string &key : keys) {
      if (auto other = index_data.other_owner(key, *t.app_name, may_take)) {
        conflict = "File conflict with app " + *other + ": " + key;
        break;
      }
    }
  }
  if (conflict) {
    return conflict_fail(t, *conflict);
  }
  return 0;
}
