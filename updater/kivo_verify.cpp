#include "kivo_verify.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo_app.h"
#include "kivo_archive.h"
#include "kivo_file.h"
#include "kivo_option.h"
#include "kivo_package_archive.h"
#include "kivo_path_index.h"
#include "kivo_relations.h"
#include "kivo_step.h"
#include "kivo_system_packages.h"
#include "libkivo_log.h"

namespace {

// The texts of an archive that cannot be read: the log line and the task's error_msg.
struct unreadable {
  const char *log;
  const char *message;
};
constexpr unreadable PACKAGE_FILE = {"unpack package file failed", "Failed to unpack package file"};
constexpr unreadable CONTROL_FILE = {"unpack control file failed", "Failed to unpack control file"};
constexpr unreadable DATA_FILE = {"unpack data file failed", "Failed to unpack data file"};

// Reads ARCHIVE once (EACH, when given, sees every entry); on failure ends TASK with FAILURE's
// texts (an archive that matched its digests and cannot be read will never be better) or with the
// unsafe entry.
int scan(kivo_task &task, const std::string &archive, const unreadable &failure,
         uint64_t *data_bytes = nullptr,
         const std::function<void(const char *name, bool directory)> &each = {}) {
  std::string unsafe;
  const int r = kivo_archive_scan(archive.c_str(), data_bytes, &unsafe, each);
  if (r == KIVO_ARCHIVE_UNSAFE) {
    return kivo_step_unsafe(task, unsafe);
  }
  if (r != 0) {
    KLOG_ERROR("cannot read %s", archive.c_str());
    // The reason libarchive gives, for the operator; the step's own text when it gives none.
    std::string reason;
    if (kivo_archive_read_all(archive.c_str(), {}, &reason) != 0 && !reason.empty()) {
      const std::string message = "Package archive unreadable: " + reason;
      return kivo_step_fail(task, libkivo_log_peer_text(message).c_str(), message.c_str());
    }
    return kivo_step_fail(task, failure.log, failure.message);
  }
  return 0;
}

// The nearest existing directory at or above PATH ("/" at the end).
std::string existing_ancestor(std::string path) {
  while (!path.empty() && !kivo_path_exists(path, true)) {
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  return path.empty() ? "/" : path;
}

bool is_debian_type(const kivo_package &package) {
  return package.package_type == KIVO_PACKAGE_TYPE_DEB ||
         package.package_type == KIVO_PACKAGE_TYPE_IPK;
}

// The control file of PACKAGE as unpacked in its package directory.
kivo_control_fields control_of(const kivo_package &package) {
  return kivo_control_read(kivo_step_path(kivo_package_get_path, &package) + "/control/control");
}

// What the control file of the deb or ipk PACKAGE (of app APP) says is installed.
kivo_relation_target target_of(const std::string &app, const kivo_package &package) {
  const kivo_control_fields control = control_of(package);
  kivo_relation_target t{kivo_control_get(control, "Package"), kivo_control_get(control, "Version"),
                         kivo_control_get(control, "Provides")};
  if (t.name.empty()) {
    t.name = app;
  }
  if (t.version.empty()) {
    t.version = package.version;
  }
  return t;
}

// The other registered apps of deb or ipk type (not SELF), by app name. The caller holds the
// package list; the app list is taken here.
std::vector<std::pair<std::string, kivo_relation_target>> other_apps(const std::string &self) {
  std::vector<std::pair<std::string, const kivo_package *>> found;
  if (kivo_app_list) {
    std::lock_guard lk(kivo_app_list->mutex);
    for (auto *n = kivo_app_list->head.get(); n != nullptr; n = n->next) {
      if (n->data && n->data->name != self && n->data->package != nullptr &&
          is_debian_type(*n->data->package)) {
        found.emplace_back(n->data->name, n->data->package);
      }
    }
  }
  std::vector<std::pair<std::string, kivo_relation_target>> apps;
  for (const auto &[name, package] : found) {
    apps.emplace_back(name, target_of(name, *package));
  }
  return apps;
}

// Pre-Depends, Depends, Conflicts and Breaks of the deb or ipk PACKAGE against the system
// packages and the other apps. 0 or -2 (error_msg set).
int check_relations(kivo_task &task, const kivo_package &package) {
  const kivo_control_fields control = control_of(package);
  kivo_control_relations relations{
      kivo_control_get(control, "Package"), kivo_control_get(control, "Pre-Depends"),
      kivo_control_get(control, "Depends"), kivo_control_get(control, "Conflicts"),
      kivo_control_get(control, "Breaks")};
  if (relations.pre_depends.empty() && relations.depends.empty() && relations.conflicts.empty() &&
      relations.breaks.empty()) {
    return 0;
  }
  std::vector<kivo_relation_target> installed;
  const std::string root = kivo_system_root();
  if (kivo_system_packages_find(root)) {
    for (kivo_system_package &p : kivo_system_packages_list(root)) {
      if (p.installed) {
        installed.push_back({std::move(p.name), std::move(p.version), std::move(p.provides)});
      }
    }
  } else if (!relations.pre_depends.empty() || !relations.depends.empty()) {
    // A node without a package database cannot say what its libraries are: only the apps'
    // relations are known.
    KLOG_INFO("no package database at %s: the dependencies of %s %s are not weighed",
              root.empty() ? "/" : root.c_str(), package.app_name.c_str(), package.version.c_str());
    relations.pre_depends.clear();
    relations.depends.clear();
  }
  for (auto &[app, target] : other_apps(task.app_name.value_or(""))) {
    installed.push_back(std::move(target));
  }
  std::string message;
  if (kivo_relations_check(relations, installed, &message) != 0) {
    return kivo_step_fail(task, libkivo_log_peer_text(message).c_str(), message.c_str());
  }
  return 0;
}

// The other apps whose files PACKAGE (TASK's target) may take: those its Replaces field names.
std::set<std::string> replaced_apps(const kivo_task &task, const kivo_package &package) {
  std::set<std::string> replaced;
  if (!is_debian_type(package)) {
    return replaced;
  }
  const auto replaces = kivo_relations_parse(kivo_control_get(control_of(package), "Replaces"));
  if (!replaces) {
    return replaced;
  }
  for (const auto &[app, target] : other_apps(task.app_name.value_or(""))) {
    for (const kivo_relation &r : *replaces) {
      for (const kivo_relation_alternative &alt : r.alternatives) {
        if (kivo_relation_met_by(alt, target)) {
          replaced.insert(app);
        }
      }
    }
  }
  return replaced;
}

// The index keys of the entries of the file list FILE (at INSTALL) that are not directories.
std::set<std::string> listed_files(const std::string &install, const std::string &file) {
  std::set<std::string> keys;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto key = kivo_path_index_key(install, line); key && !line.ends_with('/')) {
      keys.insert(std::move(*key));
    }
  }
  return keys;
}

}  // namespace

void kivo_verify_take_replaced(const kivo_task &task, const kivo_package &package) {
  const std::set<std::string> replaced = replaced_apps(task, package);
  if (replaced.empty()) {
    return;
  }
  const std::set<std::string> mine =
      listed_files(package.installation_path.value_or(""),
                   kivo_step_path(kivo_package_get_file_list_file, &package));
  std::vector<std::pair<std::string, const kivo_package *>> others;
  if (kivo_app_list) {
    std::lock_guard lk(kivo_app_list->mutex);
    for (auto *n = kivo_app_list->head.get(); n != nullptr; n = n->next) {
      if (n->data && n->data->package != nullptr && replaced.count(n->data->name) != 0) {
        others.emplace_back(n->data->name, n->data->package);
      }
    }
  }
  for (const auto &[app, other] : others) {
    const std::string list = kivo_step_path(kivo_package_get_file_list_file, other);
    const std::string install = other->installation_path.value_or("");
    std::ifstream in(list);
    std::string kept;
    std::string line;
    size_t taken = 0;
    while (std::getline(in, line)) {
      const auto key = kivo_path_index_key(install, line);
      if (key && !line.ends_with('/') && mine.count(*key) != 0) {
        ++taken;
        continue;
      }
      kept += line + "\n";
    }
    in.close();
    if (taken == 0) {
      continue;
    }
    if (kivo_file_replace(list.c_str(), kept) != 0) {
      KLOG_ERROR("cannot hand %zu files of %s over to %s: %s not written", taken, app.c_str(),
                 package.app_name.c_str(), list.c_str());
      continue;
    }
    kivo_path_index_set_app(app, other);
    KLOG_INFO("%zu paths of %s %s now belong to %s %s, which replaces it", taken, app.c_str(),
              other->version.c_str(), package.app_name.c_str(), package.version.c_str());
  }
}

int kivo_verify_file_conflicts(kivo_task &task, const kivo_package &package,
                               const std::vector<std::string> &files) {
  // The apps whose files this package replaces: weighed here, with no index lock held.
  const std::set<std::string> replaced = replaced_apps(task, package);
  const auto may_take = [&](const std::string &app) { return replaced.count(app) != 0; };
  if (const int r = kivo_path_index_check_keys(task, files, may_take); r != 0) {
    return r;
  }
  // The node's own packages keep their files: their database is not ours to change.
  const auto owners = kivo_system_packages_owners(kivo_system_root(), files);
  for (const std::string &file : files) {
    if (const auto it = owners.find(file); it != owners.end()) {
      const std::string message = "File conflict with system package " + it->second + ": " + file;
      return kivo_step_fail(task, libkivo_log_peer_text(message).c_str(), message.c_str());
    }
  }
  return 0;
}

int kivo_verify_data(kivo_task &task, const kivo_package &package, kivo_space_need need) {
  // A compressed archive is decompressed once, here; the extraction reads the same plain copy.
  const std::string data = unpack_plain_data(package, true);
  // One read of the archive serves the names, the conflicts and the size.
  const std::string install = package.installation_path.value_or("");
  std::vector<std::string> keys;
  uint64_t bytes = 0;
  if (const int r = scan(task, data, DATA_FILE, &bytes,
                         [&](const char *name, bool directory) {
                           if (auto key = kivo_path_index_key(install, name); !directory && key) {
                             keys.push_back(std::move(*key));
                           }
                         });
      r != 0) {
    return r;
  }
  if (const int r = kivo_verify_file_conflicts(task, package, keys); r != 0) {
    return r;
  }
  // What the archive itself says it writes; at a first write also the manifest's figure with the
  // unpacking's margin.
  uint64_t needed = bytes;
  if (need == kivo_space_need::install && package.unpacked_size / 2 < UINT64_MAX / 3 &&
      package.unpacked_size * 3 / 2 > needed) {
    needed = package.unpacked_size * 3 / 2;
  }
  if (kivo_step_space_short(existing_ancestor(package.installation_path.value_or("")), needed)) {
    return kivo_step_fail(task, "no enough space to unpack package",
                          "No enough space to unpack package");
  }
  return 0;
}

int kivo_verify_package(kivo_task &task, kivo_package &package, kivo_space_need need) {
  const std::string file = kivo_step_path(kivo_package_get_package_file, &package);
  if (const int r = scan(task, file, PACKAGE_FILE); r != 0) {
    return r;
  }
  std::string unsafe;
  const int unpacked = unpack_package_file(&package, &unsafe);
  if (unpacked == -2) {
    return kivo_step_unsafe(task, unsafe);
  }
  if (unpacked != 0) {
    // The package file was read whole a moment ago: when it lacks an inner archive, or holds one
    // that cannot be read, no download does better; anything else (a full store) is retried.
    if (const auto reason = unpack_unreadable_reason(&package)) {
      const std::string message = "Package archive unreadable: " + *reason;
      return kivo_step_fail(task, libkivo_log_peer_text(message).c_str(), message.c_str());
    }
    return -1;
  }
  const std::string control = kivo_step_path(kivo_package_get_control_file, &package);
  if (const int r = scan(task, control, CONTROL_FILE); r != 0) {
    return r;
  }
  if (is_debian_type(package)) {
    // The control file says which packages this one needs and which it cannot live beside.
    if (const int r = unpack_control_file(&package, &unsafe); r != 0) {
      return r == -2 ? kivo_step_unsafe(task, unsafe) : -1;
    }
    if (const int r = check_relations(task, package); r != 0) {
      return r;
    }
  }
  if (package.data_type == KIVO_PACKAGE_DATA_TYPE_URL) {
    return 0;  // its data arrives at UNPACKING and is checked there
  }
  return kivo_verify_data(task, package, need);
}
