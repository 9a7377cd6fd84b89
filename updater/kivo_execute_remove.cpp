#include "kivo_execute_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kivo_app.h"
#include "kivo_archive.h"
#include "kivo_common.h"
#include "kivo_conffiles.h"
#include "kivo_execute_unpack.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_option.h"
#include "kivo_path_index.h"
#include "kivo_preserve.h"
#include "kivo_step.h"
#include "kivo_system_packages.h"
#include "libkivo_log.h"

namespace {

using file_ptr = kivo::c_handle<FILE, fclose>;
using dir_ptr = kivo::c_handle<DIR, closedir>;

// Whether the directory BASE in PARENT (never a link there) holds nothing but "." and "..";
// false after an ERROR when it cannot be opened.
bool is_empty_dir(int parent, const char *base, const std::string &path) {
  kivo::unique_fd fd(openat(parent, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  dir_ptr dir(fd ? fdopendir(fd.get()) : nullptr);
  if (!dir) {
    KLOG_ERROR("opendir %s: %s", kivo_escaped(path).c_str(), strerror(errno));
    return false;
  }
  (void)fd.release();  // now owned by DIR
  while (const dirent *e = readdir(dir.get())) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      return false;
    }
  }
  return true;
}

// What the removal of one app's files keeps: paths the node's own packages list, and directories
// its install did not create (none: no record, every directory counts as its own).
struct kept_paths {
  std::unordered_map<std::string, std::string> system;
  std::optional<std::unordered_set<std::string>> created;
  std::set<std::string> conffiles;  // the conffiles that stay, as index keys
  size_t system_kept = 0;
};

// Removes the entry NAME of the file list from INSTALL, whose directories PARENTS resolves
// beneath it: NAME's directory is reached through descriptors that no link leads out of, and
// the entry is removed by name in it, so nothing is ever removed outside INSTALL (however its
// links change meanwhile), and nothing through a link. A link is itself removed when the package
// had a non-directory there; where the package had a directory (a name ending in "/") a link
// stands only when the node put it there (a merged /usr), and it stays. APP: the app whose files
// go; a path another app's file list or a system package lists stays, and so does a directory the
// install did not create (dpkg's rule), and so do the conffiles KEPT.CONFFILES names.
void remove_one(const std::string &install, kivo_parent_cache &parents, const std::string &name,
                const std::string &app, kept_paths &kept) {
  const std::string path = install + "/" + name;
  const auto key = kivo_path_index_key(install, name);
  if (key && kept.system.count(*key) != 0) {
    ++kept.system_kept;
    return;
  }
  const char *q = path.c_str();
  std::string base;
  const int parent = parents.parent(name, base);
  if (parent < 0) {
    if (errno == EXDEV || errno == ELOOP) {
      KLOG_ERROR("refusing to remove %s: the path leads through a link out of %s",
                 kivo_escaped(path).c_str(), install.empty() ? "/" : install.c_str());
    } else if (errno != ENOENT && errno != ENOTDIR) {
      KLOG_ERROR("cannot remove %s: %s", kivo_escaped(path).c_str(), strerror(errno));
    }
    return;
  }
  if (base.empty() || base == ".") {
    return;  // the installation path itself, or a directory by another name
  }
  struct stat st {};
  if (fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      KLOG_ERRNO(KIVO_LOG_ERROR, "lstat");
    }
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // A directory that still holds something (of this app or another) stays; the removal itself
    // removes only an empty one, whatever was put there since.
    if ((!kept.created || (key && kept.created->count(*key) != 0)) &&
        is_empty_dir(parent, base.c_str(), path) && !kivo_path_index_other_owner(path, app) &&
        unlinkat(parent, base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
        errno != EEXIST) {
      KLOG_ERROR("Failed to remove %s: %s", q, strerror(errno));
    }
    return;
  }
  if (S_ISLNK(st.st_mode) && name.ends_with('/')) {
    return;
  }
  if (key && kept.conffiles.count(*key) != 0) {
    return;
  }
  if (const auto other = kivo_path_index_other_owner(path, app)) {
    KLOG_INFO("%s kept: app %s holds it", q, other->c_str());
    return;
  }
  // A directory swapped in since stays (unlinkat removes no directory).
  if (unlinkat(parent, base.c_str(), 0) != 0 && errno != ENOENT) {
    KLOG_ERROR("Failed to remove %s: %s", q, strerror(errno));
  }
}

}  // namespace

void file_list_free_func(std::string * /*element*/) {
  // The list releases the string.
}

int remove_files(const kivo_package *package, kivo_conffile_removal conffiles) {
  kivo_list_ops<std::string> ops;
  ops.free = file_list_free_func;
  kivo_list_ptr<std::string> list = kivo_list_create(ops);
  if (!list) {
    KLOG_ERROR("Failed to create list");
    return -1;
  }
  const std::string list_file = kivo_step_path(kivo_package_get_file_list_file, package);
  file_ptr file(fopen(list_file.c_str(), "re"));
  if (!file && errno == ENOENT) {
    // As dpkg does without a list: the version is taken to have had no files.
    KLOG_WARN("file list of %s %s missing: assuming it has no files", package->app_name.c_str(),
              package->version.c_str());
    return 0;
  }
  if (!file) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to open file");
    return -1;
  }
  const std::string install = package->installation_path.value_or("");
  std::lock_guard lk(list->mutex);
  char line[KIVO_ARCHIVE_NAME_MAX + 2];
  while (fgets(line, sizeof line, file.get()) != nullptr) {
    const size_t length = strlen(line);
    if (length > 0 && line[length - 1] != '\n' && feof(file.get()) == 0) {
      // A line the list cannot hold whole: its cut pieces name other files.
      KLOG_ERROR("refusing to remove %s...: the name is too long", kivo_escaped(line).c_str());
      for (int c = 0; c != EOF && c != '\n';) {
        c = fgetc(file.get());
      }
      continue;
    }
    line[strcspn(line, "\n")] = '\0';
    if (kivo_has_control(line)) {
      KLOG_ERROR("refusing to remove %s: the name holds a control character",
                 kivo_escaped(line).c_str());
      continue;
    }
    if (kivo_path_has_dotdot(line)) {
      KLOG_ERROR("refusing to remove %s: the path leaves the installation path", line);
      continue;
    }
    // Head insertion reverses the archive order: what a directory holds comes before it.
    kivo_list_head_add(list.get(), std::make_unique<std::string>(line), false);
  }
  kept_paths kept;
  {
    std::vector<std::string> keys;
    for (auto *n = list->head.get(); n != nullptr; n = n->next) {
      if (auto key = n->data ? kivo_path_index_key(install, *n->data) : std::nullopt) {
        keys.push_back(std::move(*key));
      }
    }
    const std::string root = kivo_option_info ? kivo_option_info->install_path : "";
    kept.system = kivo_system_packages_owners(root, keys);
  }
  kept.created = unpack_created_paths(package);
  const std::vector<std::string> kept_conffiles = kivo_conffiles_kept(*package, conffiles);
  kept.conffiles.insert(kept_conffiles.begin(), kept_conffiles.end());
  const kivo_root root = kivo_root_open(install);
  if (!root) {
    // Nothing of the package can be there.
    KLOG_INFO("nothing of %s %s to remove: %s: %s", package->app_name.c_str(),
              package->version.c_str(), install.empty() ? "/" : install.c_str(), strerror(errno));
    return 0;
  }
  kivo_parent_cache parents(root, false);
  for (auto *n = list->head.get(); n != nullptr; n = n->next) {
    if (n->data) {
      remove_one(install, parents, *n->data, package->app_name, kept);
    }
  }
  if (kept.system_kept != 0) {
    KLOG_INFO("%zu paths of %s %s kept: system packages list them", kept.system_kept,
              package->app_name.c_str(), package->version.c_str());
  }
  return 0;
}

int kivo_execute_preserve(kivo_task *task, bool lock, bool sub_lock) {
  if (task == nullptr || task->action != KIVO_TASK_ACTION_INSTALL) {
    return 0;
  }
  kivo_step_locks locks;
  kivo_step_lock_package_list(lock, locks);
  const kivo_step_app app = kivo_step_find_app(*task);
  if (!app.registered || app.package == nullptr ||
      !kivo_app_flag_check(app.flags, APP_FLAG_PRESERVE_CONF)) {
    return 0;
  }
  if (!kivo_step_open_sub_list(*task, sub_lock, locks)) {
    return -2;
  }
  KLOG_INFO("The preserve_conf flag of App %s has been turned on, saving preserve paths",
            task->app_name->c_str());
  if (auto failed = save_preserve_paths(app.package, task->id,
                                        kivo_app_flag_check(app.flags, APP_FLAG_REINSTREQ))) {
    task->error_msg = "Cannot preserve " + *failed;
    return -2;
  }
  return 0;
}

int kivo_execute_remove(kivo_task *task, bool lock, bool sub_lock) {
  if (task == nullptr) {
    return -1;
  }
  kivo_step_locks locks;
  kivo_step_lock_package_list(lock, locks);
  const kivo_step_app app = kivo_step_find_app(*task);
  if (!app.registered) {
    return kivo_step_fail(*task, "app not exist", "App not exist");
  }
  if (!kivo_step_open_sub_list(*task, sub_lock, locks)) {
    return -2;
  }
  if (app.package == nullptr) {
    KLOG_ERROR("package is NULL");
    KLOG_ERROR("remove files failed");
    return -1;
  }
  // An upgrade leaves the conffiles to the next version's unpacking; an uninstall keeps those
  // the operator changed, as dpkg's remove does.
  if (remove_files(app.package, task->action == KIVO_TASK_ACTION_INSTALL
                                    ? kivo_conffile_removal::keep_all
                                    : kivo_conffile_removal::keep_changed) != 0) {
    KLOG_ERROR("remove files failed");
    return -1;
  }
  // An uninstall leaves no empty installation directory behind (never a parent of it, never a
  // link, never the root).
  const std::string install = app.package->installation_path.value_or("");
  struct stat st {};
  if (task->action == KIVO_TASK_ACTION_UNINSTALL && !install.empty() &&
      lstat(install.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      is_empty_dir(AT_FDCWD, install.c_str(), install) && rmdir(install.c_str()) == 0) {
    KLOG_INFO("removed the empty installation directory %s", install.c_str());
  }
  return 0;
}
