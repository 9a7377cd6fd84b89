#include "kivo_execute_unpack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kivo_app.h"
#include "kivo_archive.h"
#include "kivo_common.h"
#include "kivo_curl.h"
#include "kivo_file.h"
#include "kivo_preserve.h"
#include "kivo_step.h"
#include "kivo_task_system.h"
#include "libkivo_log.h"

namespace {

// Fetches the data archive of a package whose data lies at a URL of its own. A failed fetch is
// not acted on here: the file list then fails on the missing or partial archive.
void download_data_file(const kivo_package &package) {
  const std::string data = kivo_step_path(kivo_package_get_data_file, &package);
  const std::string partial = data + ".part";
  kivo_download_result result;
  if (kivo_download_resume(*package.data_url, KIVO_STEP_CONNECT_TIMEOUT, KIVO_STEP_TOTAL_TIMEOUT,
                           partial, kivo_task_stop_requested, result) == 0 &&
      rename(partial.c_str(), data.c_str()) == 0) {
    KLOG_INFO("download data file success");
  }
}

}  // namespace

int unpack_package_file(kivo_package *package, std::string *unsafe_name) {
  if (package == nullptr) {
    KLOG_ERROR("package is NULL");
    return -1;
  }
  const std::string file = kivo_step_path(kivo_package_get_package_file, package);
  const std::string dir = kivo_step_path(kivo_package_get_path, package);
  if (!kivo_path_exists(file, true)) {
    KLOG_ERROR("package file not exist");
    return -1;
  }
  switch (package->package_type) {
    case KIVO_PACKAGE_TYPE_KPKG: {
      const int result =
          kivo_decompress(dir.c_str(), file.c_str(), unsafe_name, kivo_task_stop_requested);
      if (result != 0) {
        KLOG_ERROR("Failed to unpack package file");
        return result == KIVO_ARCHIVE_UNSAFE ? -2 : -1;
      }
      package->data_file = dir + "/data.tar";
      package->control_file = dir + "/control.tar";
      break;
    }
    case KIVO_PACKAGE_TYPE_DEB:
    case KIVO_PACKAGE_TYPE_IPK: {
      auto data = kivo_decompress_specify_file(file.c_str(), "data.tar", dir.c_str(), false);
      if (!data) {
        KLOG_ERROR("Failed to unpack package file");
        return -1;
      }
      auto control = kivo_decompress_specify_file(file.c_str(), "control.tar", dir.c_str(), false);
      if (!control) {
        KLOG_ERROR("Failed to unpack package file");
        return -1;
      }
      package->data_file = std::move(data);
      package->control_file = std::move(control);
      break;
    }
    default:
      KLOG_ERROR("package type error");
      package->package_type = KIVO_PACKAGE_TYPE_KPKG;
      return -1;
  }
  // The archive paths are saved now: a restart before the unpack must still find them.
  kivo_package_save_to_config(package);
  return 0;
}

std::optional<std::string> unpack_unreadable_reason(const kivo_package *package) {
  if (package == nullptr) {
    return std::nullopt;
  }
  const std::string file = kivo_step_path(kivo_package_get_package_file, package);
  bool data = false;
  bool control = false;
  std::string reason;
  const int read = kivo_archive_read_all(
      file.c_str(),
      [&](const char *name, bool /*directory*/) {
        const std::string_view member(name);
        data = data || member.find("data.tar") != std::string_view::npos;
        control = control || member.find("control.tar") != std::string_view::npos;
      },
      &reason);
  if (read != 0) {
    return reason;
  }
  if (!data || !control) {
    return std::string("no member named ") + (data ? "control.tar" : "data.tar");
  }
  const std::string control_file = kivo_step_path(kivo_package_get_control_file, package);
  if (kivo_path_exists(control_file, true) &&
      kivo_archive_read_all(control_file.c_str(), {}, &reason) != 0) {
    return reason;
  }
  return std::nullopt;
}

int unpack_control_file(kivo_package *package, std::string *unsafe_name) {
  if (package == nullptr) {
    KLOG_ERROR("package is NULL");
    return -1;
  }
  const std::string control = kivo_step_path(kivo_package_get_control_file, package);
  if (!kivo_path_exists(control, true)) {
    KLOG_ERROR("control file not exist");
    return -1;
  }
  const std::string dest = kivo_step_path(kivo_package_get_path, package) + "/control";
  // The package file is extracted into the same directory: whatever it may have put at "control"
  // (a link to /etc, say) is removed, never followed.
  struct stat st {};
  if (lstat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    KLOG_WARN("removing %s: not a directory", dest.c_str());
    unlink(dest.c_str());
  }
  const int result =
      kivo_decompress(dest.c_str(), control.c_str(), unsafe_name, kivo_task_stop_requested);
  if (result != 0) {
    KLOG_ERROR("Failed to unpack control file");
    return result == KIVO_ARCHIVE_UNSAFE ? -2 : -1;
  }
  return 0;
}

int kivo_execute_unpack(kivo_task *task, bool lock, bool sub_lock) {
  if (task == nullptr) {
    return -1;
  }
  kivo_step_locks locks;
  kivo_package *package = kivo_step_open_target(*task, lock, sub_lock, locks);
  if (package == nullptr) {
    return -2;
  }
  KLOG_DEBUG("data_type: %d", package->data_type);
  if (package->data_type == KIVO_PACKAGE_DATA_TYPE_URL) {
    KLOG_INFO("data type is url, downloading data file");
    if (!package->data_url) {
      KLOG_ERROR("data_url is NULL\n");
      return kivo_step_fail(*task, "download data file failed",
                            "Data type is url, but data url is NULL");
    }
    download_data_file(*package);
  }
  const std::string install = package->installation_path.value_or("");
  KLOG_INFO("installation_path: %s", install.c_str());
  if (!install.empty() && !kivo_path_exists(install, true) &&
      kivo_mkdir_recursive(install.c_str(), 0755) != 0) {
    perror("Failed to create directory");
    return -1;
  }
  if (package->unpacked_size != 0) {
    const std::string where = install.empty() ? "/" : install;
    if (auto available = kivo_task_sys.available_space(where.c_str())) {
      if (*available != 0 && *available < package->unpacked_size * 3 / 2) {
        return kivo_step_fail(*task, "no enough space to unpack package",
                              "No enough space to unpack package");
      }
    }
  }
  const std::string data = kivo_step_path(kivo_package_get_data_file, package);
  const std::string list = kivo_step_path(kivo_package_get_file_list_file, package);
  std::string unsafe;
  // The step's result for an archive operation's RESULT, which logged FAILURE when it failed.
  auto settle = [&](int result, const char *failure) {
    if (result == KIVO_ARCHIVE_UNSAFE) {
      return kivo_step_unsafe(*task, unsafe);
    }
    if (result != 0) {
      KLOG_ERROR("%s", failure);
      KLOG_ERROR("unpack data file failed");
      return -1;
    }
    return 0;
  };
  // The list pass also checks every entry name, so nothing of an unsafe archive is extracted.
  if (const int r = settle(kivo_write_file_list(data.c_str(), list.c_str(), &unsafe),
                           "Failed to write file list");
      r != 0) {
    return r;
  }
  KLOG_DEBUG("unpacking data file %s", data.c_str());
  if (const int r =
          settle(kivo_decompress(install.c_str(), data.c_str(), &unsafe, kivo_task_stop_requested),
                 "Failed to unpack data file");
      r != 0) {
    return r;
  }
  KLOG_DEBUG("unpack data file success");
  const kivo_step_app app = kivo_step_find_app(*task);
  if (task->action == KIVO_TASK_ACTION_INSTALL && app.registered &&
      kivo_app_flag_check(app.flags, APP_FLAG_PRESERVE_CONF)) {
    KLOG_INFO("The preserve_conf flag of App %s has been turned on, loading preserve paths",
              task->app_name->c_str());
    load_preserve_paths(package);
  }
  return 0;
}
