#include "kivo_execute_remove.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kivo_app.h"
#include "kivo_common.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_path_index.h"
#include "kivo_preserve.h"
#include "kivo_step.h"
#include "libkivo_log.h"

namespace {

using file_ptr = kivo::c_handle<FILE, fclose>;
using dir_ptr = kivo::c_handle<DIR, closedir>;

// Status of PATH, following it when it is a link; false after the perror report.
bool status_of(const char *path, struct stat &st) {
  if (lstat(path, &st) != 0) {
    perror("lstat");
    return false;
  }
  if (S_ISLNK(st.st_mode) && stat(path, &st) != 0) {
    perror("stat");
    return false;
  }
  return true;
}

// Whether the directory PATH holds nothing but "." and ".."; false after a perror report when it
// cannot be opened.
bool is_empty_dir(const char *path) {
  dir_ptr dir(opendir(path));
  if (!dir) {
    perror("opendir");
    return false;
  }
  while (const dirent *e = readdir(dir.get())) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      return false;
    }
  }
  return true;
}

// APP: the app whose files go; a path another app's file list holds stays.
void remove_one(const std::string &path, const std::string &app) {
  const char *q = path.c_str();
  struct stat st {};
  if (status_of(q, st) && S_ISDIR(st.st_mode)) {
    if (is_empty_dir(q)) {
      kivo_rmdir(q);
      return;
    }
  }
  struct stat again {};
  const bool known = status_of(q, again);
  if (known && S_ISDIR(again.st_mode)) {
    return;  // a directory that still holds something (of this app or another) stays
  }
  if (const auto other = kivo_path_index_other_owner(path, app)) {
    KLOG_INFO("%s kept: app %s holds it", q, other->c_str());
    return;
  }
  if (unlink(q) != 0) {
    fprintf(stderr, "Failed to remove %s: %s\n", q, strerror(errno));
  }
}

}  // namespace

void file_list_free_func(std::string * /*element*/) {
  // The list releases the string.
}

int remove_files(const kivo_package *package) {
  kivo_list_ops<std::string> ops;
  ops.free = file_list_free_func;
  kivo_list_ptr<std::string> list = kivo_list_create(ops);
  if (!list) {
    KLOG_ERROR("Failed to create list");
    return -1;
  }
  const std::string list_file = kivo_step_path(kivo_package_get_file_list_file, package);
  file_ptr file(fopen(list_file.c_str(), "re"));
  if (!file) {
    perror("Failed to open file");
    return -1;
  }
  const std::string install = package->installation_path.value_or("");
  std::lock_guard lk(list->mutex);
  char line[256];
  while (fgets(line, sizeof line, file.get()) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    if (kivo_path_has_dotdot(line)) {
      KLOG_ERROR("refusing to remove %s: the path leaves the installation path", line);
      continue;
    }
    // Head insertion reverses the archive order: what a directory holds comes before it.
    kivo_list_head_add(list.get(), std::make_unique<std::string>(install + "/" + line), false);
  }
  for (auto *n = list->head.get(); n != nullptr; n = n->next) {
    if (n->data) {
      remove_one(*n->data, package->app_name);
    }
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
  const bool preserve = task->action == KIVO_TASK_ACTION_INSTALL &&
                        kivo_app_flag_check(app.flags, APP_FLAG_PRESERVE_CONF);
  if (preserve) {
    KLOG_INFO("The preserve_conf flag of App %s has been turned on, saving preserve paths",
              task->app_name->c_str());
  }
  if (app.package == nullptr) {
    KLOG_ERROR("package is NULL");
    KLOG_ERROR("remove files failed");
    return -1;
  }
  if (preserve) {
    save_preserve_paths(app.package);
  }
  if (remove_files(app.package) != 0) {
    KLOG_ERROR("remove files failed");
    return -1;
  }
  return 0;
}
