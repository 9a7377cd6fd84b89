#include "kivo_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "kivo_common.h"
#include "kivo_file.h"
#include "kivo_json.h"
#include "kivo_option.h"
#include "libkivo_log.h"

std::unique_ptr<kivo_config> kivo_config_info;  // main thread only; read-only while workers run

namespace {

int reset_file(const char *path, std::initializer_list<const char *> members) {
  if (path == nullptr) {
    return -1;
  }
  KLOG_INFO("reseting file %s", path);
  json_ptr root(json_object());
  for (const char *member : members) {
    if (!root || json_object_set_new(root.get(), member, json_array()) != 0) {
      KLOG_ERROR("Error writing JSON to file");
      return -1;
    }
  }
  return kivo_config_write_json(path, root.get());
}

}  // namespace

int kivo_config_write_json(const char *path, const json_t *root) {
  switch (kivo_file_replace_json(path, root)) {
    case KIVO_FILE_OK:
      return 0;
    case KIVO_FILE_OPEN_FAILED:
      KLOG_ERROR("Error opening file for writing: %s: %s", path, strerror(errno));
      return -1;
    default:
      KLOG_ERROR("Error writing JSON to file: %s: %s", path, strerror(errno));
      return -1;
  }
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
  if (!options->install_path.empty()) kivo_mkdir_recursive(options->install_path.c_str(), 0755);
  kivo_mkdir_recursive(options->config_path.c_str(), 0755);
  kivo_mkdir_recursive(options->package_path->c_str(), 0755);
  // Left by a write that a crash interrupted; no thread writes the state files yet.
  kivo_file_remove_stale(kivo_config_info->apps_json_file.c_str());
  kivo_file_remove_stale(kivo_config_info->tasks_json_file.c_str());
  return 0;
}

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
