#include "kivo_step.h"

#include "kivo_app.h"
#include "kivo_archive.h"
#include "kivo_file.h"
#include "kivo_lock.h"
#include "kivo_task_system.h"
#include "libkivo_log.h"

void kivo_step_lock_package_list(bool lock, kivo_step_locks &locks) {
  locks.package = kivo_package_list_lock(lock);
}

bool kivo_step_open_sub_list(kivo_task &task, bool sub_lock, kivo_step_locks &locks) {
  locks.sub_list =
      task.app_name ? kivo_package_sub_list_find(task.app_name->c_str(), false) : nullptr;
  if (locks.sub_list == nullptr) {
    kivo_step_fail(task, "package not exist", "Package not exist");
    return false;
  }
  locks.sub = kivo_lock_if(locks.sub_list->packages->mutex, sub_lock);
  return true;
}

bool kivo_step_open(kivo_task &task, bool lock, bool sub_lock, kivo_step_locks &locks) {
  kivo_step_lock_package_list(lock, locks);
  return kivo_step_open_sub_list(task, sub_lock, locks);
}

kivo_package *kivo_step_target_package(kivo_task &task, kivo_step_locks &locks) {
  kivo_package *package = nullptr;
  // A task without a target version leaves package null and so ends in the same failure as a
  // version the sub-list does not hold.
  if (task.target_version) {
    auto *node = kivo_list_find_node(locks.sub_list->packages.get(), KIVO_PACKAGE_FIND_BY_VERSION,
                                     task.target_version->c_str(), false);
    package = node != nullptr ? node->data.get() : nullptr;
  }
  if (package == nullptr) {
    kivo_step_fail(task, "package not exist", "Package not exist");
  }
  return package;
}

kivo_package *kivo_step_open_target(kivo_task &task, bool lock, bool sub_lock,
                                    kivo_step_locks &locks) {
  return kivo_step_open(task, lock, sub_lock, locks) ? kivo_step_target_package(task, locks)
                                                     : nullptr;
}

kivo_step_app kivo_step_find_app(const kivo_task &task) {
  kivo_step_app out;
  if (!kivo_app_list || !task.app_name) {
    return out;
  }
  // The guard lasts until the return, so all fields are copied from one state of the app record.
  std::lock_guard lk(kivo_app_list->mutex);
  if (const kivo_app *app = kivo_app_find_by_name(task.app_name->c_str(), false)) {
    out.registered = true;
    out.flags = app->flags;
    out.version = app->version;
    out.package = app->package;
  }
  return out;
}

int kivo_step_fail(kivo_task &task, const char *log, const char *message) {
  KLOG_ERROR("%s", log);
  task.error_msg = message;
  return -2;
}

std::string kivo_step_path(void (*getter)(const kivo_package *, char *, size_t),
                           const kivo_package *package) {
  // Starting as an empty string means a getter that writes nothing yields an empty path instead of
  // stray bytes.
  char buffer[2048] = "";
  getter(package, buffer, sizeof buffer);
  return buffer;
}

int kivo_step_unsafe(kivo_task &task, const std::string &name) {
  const std::string shown = kivo_shown(name);
  KLOG_ERROR("unsafe path in package: %s", shown.c_str());
  task.error_msg = "Unsafe path in package: " + shown;
  return -2;
}

bool kivo_step_space_short(const std::string &where, uint64_t needed) {
  const auto available = kivo_task_sys.available_space(where.c_str());
  if (!available || *available >= needed) {
    return false;
  }
  KLOG_ERROR("%llu bytes needed at %s, %llu available", static_cast<unsigned long long>(needed),
             where.c_str(), static_cast<unsigned long long>(*available));
  return true;
}

bool kivo_step_archives_usable(std::string *reason) {
  const auto unavailable = kivo_archive_unavailable();
  if (!unavailable) {
    return true;
  }
  KLOG_ERROR("the archive library cannot be loaded: %s", unavailable->c_str());
  if (reason != nullptr) {
    *reason = "the archive library cannot be loaded: " + *unavailable;
  }
  return false;
}
