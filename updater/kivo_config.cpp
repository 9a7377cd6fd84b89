#include "kivo_config.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "kivo_common.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_json.h"
#include "kivo_option.h"
#include "libkivo_log.h"

std::unique_ptr<kivo_config> kivo_config_info;  // main thread only; read-only while workers run

namespace {

int reset_file(const char *path, std::initializer_list<const char *> members) {
  // The getters give nullptr while there is no config record, so a reset then ends here without
  // logging.
  if (path == nullptr) {
    return -1;
  }
  KLOG_INFO("reseting file %s", path);
  json_ptr root(json_object());
  for (const char *member : members) {
    // json_object_set_new takes over the new array even when it fails, so nothing leaks; a null
    // array makes it fail too.
    if (!root || json_object_set_new(root.get(), member, json_array()) != 0) {
      KLOG_ERROR("Error writing JSON to file");
      return -1;
    }
  }
  return kivo_config_write_json(path, root.get());
}

}  // namespace

namespace {

// The reason of the last write of each state file that failed, by path; a path leaves once it is
// written again. Guarded by failures_mutex (the task processor, the loop thread and the command
// listener write state files).
std::mutex failures_mutex;
std::map<std::string, std::string> failures;

// Removes the temporary files that crash-safe writes of the state files in DIR left behind
// ("NAME.json.tmp.*", see kivo_file_replace).
void remove_stale_state(const std::string &dir) {
  kivo::c_handle<DIR, closedir> d(opendir(dir.c_str()));
  if (!d) {
    return;
  }
  while (const dirent *entry = readdir(d.get())) {
    if (strstr(entry->d_name, ".json.tmp.") != nullptr &&
        unlinkat(dirfd(d.get()), entry->d_name, 0) == 0) {
      KLOG_INFO("removed %s/%s, left by an interrupted write", dir.c_str(), entry->d_name);
    }
  }
}

}  // namespace

int kivo_config_write_json(const char *path, const json_t *root) {
  const int result = kivo_file_replace_json(path, root);
  const std::string reason = result == KIVO_FILE_OK ? std::string() : strerror(errno);
  std::lock_guard lk(failures_mutex);
  const auto known = failures.find(path);
  if (result == KIVO_FILE_OK) {
    if (known != failures.end()) {
      KLOG_INFO("%s written again", path);
      failures.erase(known);
    }
    return 0;
  }
  // A write that keeps failing for the same reason (a full file system) is logged once.
  const bool repeated = known != failures.end() && known->second == reason;
  const int level = repeated ? KIVO_LOG_DEBUG : KIVO_LOG_ERROR;
  if (result == KIVO_FILE_OPEN_FAILED) {
    KIVO_LOG(level, "Error opening file for writing: %s: %s", path, reason.c_str());
  } else {
    KIVO_LOG(level, "Error writing JSON to file: %s: %s", path, reason.c_str());
  }
  failures[path] = reason;
  return -1;
}

std::optional<std::string> kivo_config_write_failure(const std::string &path) {
  std::lock_guard lk(failures_mutex);
  const auto known = failures.find(path);
  return known != failures.end() ? std::optional(known->second) : std::nullopt;
}

int kivo_config_init() {
  const auto *options = kivo_option_info.get();
  if (options == nullptr || !options->package_path) {
    return -1;
  }
  try {
    kivo_config_info = std::make_unique<kivo_config>();
    kivo_config_info->apps_json_file = options->config_path + "/apps.json";
    kivo_config_info->tasks_json_file = options->config_path + "/tasks.json";
  } catch (const std::bad_alloc &) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "calloc");
    return -1;
  }
  if (!options->install_path.empty()) {
    kivo_mkdir_recursive(options->install_path.c_str(), 0755);
  }
  kivo_mkdir_recursive(options->config_path.c_str(), 0755);
  kivo_mkdir_recursive(options->package_path->c_str(), 0755);
  // Left by writes that a crash interrupted; no thread writes the state files yet.
  remove_stale_state(options->config_path);
  const std::string preserve = options->config_path + "/preserve";
  if (kivo::c_handle<DIR, closedir> d(opendir(preserve.c_str())); d) {
    while (const dirent *entry = readdir(d.get())) {
      if (entry->d_name[0] != '.') {
        remove_stale_state(preserve + "/" + entry->d_name);
      }
    }
  }
  return 0;
}

// Pointers obtained from the getters dangle afterwards, as they point into the record's strings.
void kivo_config_destroy() { kivo_config_info.reset(); }

const char *kivo_config_get_apps_json_file() {
  return kivo_config_info ? kivo_config_info->apps_json_file.c_str() : nullptr;
}

const char *kivo_config_get_tasks_json_file() {
  return kivo_config_info ? kivo_config_info->tasks_json_file.c_str() : nullptr;
}

int kivo_config_reset_apps_json_file() {
  return reset_file(kivo_config_get_apps_json_file(), {"apps"});
}

int kivo_config_reset_tasks_json_file() {
  return reset_file(kivo_config_get_tasks_json_file(), {"pending", "completed"});
}
