#include "kivo_execute_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "kivo_app.h"
#include "kivo_archive.h"
#include "kivo_common.h"
#include "kivo_conffiles.h"
#include "kivo_curl.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_hash.h"
#include "kivo_package_archive.h"
#include "kivo_path_index.h"
#include "kivo_preserve.h"
#include "kivo_step.h"
#include "kivo_task_system.h"
#include "kivo_verify.h"
#include "libkivo_log.h"

namespace {

std::string created_file(const kivo_package *package) {
  return kivo_step_path(kivo_package_get_path, package) + "/" + KIVO_PACKAGE_CREATED_FILE;
}

// The record of the paths an install created, beside its file list: what the record of an earlier
// attempt or of the installed version holds (what an earlier install created stays its own), then
// each entry the extraction finds missing from the node just before it writes it. The record is
// written before the first entry and each name is added before its entry, so an attempt cut
// half-way does not turn its own directories into the node's.
class created_record {
 public:
  // False when the record cannot be written.
  bool open(const kivo_package &package, const kivo_package *installed) {
    install_ = package.installation_path.value_or("");
    std::set<std::string> earlier;
    for (const kivo_package *p : {&package, installed}) {
      if (p != nullptr) {
        std::ifstream in(created_file(p));
        for (std::string line; std::getline(in, line);) {
          earlier.insert(line);
        }
      }
    }
    std::string record;
    for (const std::string &line : earlier) {
      record += line + "\n";
    }
    const std::string path = created_file(&package);
    if (kivo_file_replace(path.c_str(), record) != 0) {
      return false;
    }
    fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    return static_cast<bool>(fd_);
  }
  // Notes entry NAME before anything of it is written. False when the record cannot take it.
  bool note(const char *name) {
    struct stat st {};
    if (lstat((install_ + "/" + name).c_str(), &st) == 0 || errno != ENOENT) {
      return true;
    }
    const std::string line = std::string(name) + "\n";
    if (write(fd_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      KLOG_ERROR("cannot record the paths the install creates: %s", strerror(errno));
      return false;
    }
    return true;
  }

 private:
  std::string install_;
  kivo::unique_fd fd_;
};

// Fetches the data archive of a package whose data lies at a URL of its own. False when it
// could not be fetched whole: the unpack fails and is retried, whatever the package file holds.
bool download_data_file(const kivo_package &package) {
  const std::string data = kivo_step_path(kivo_package_get_data_file, &package);
  const std::string partial = data + ".part";
  kivo_download_result result;
  if (kivo_download_resume(*package.data_url, KIVO_STEP_CONNECT_TIMEOUT, KIVO_STEP_TOTAL_TIMEOUT,
                           partial, kivo_task_stop_requested, result) != 0) {
    KLOG_ERROR("download of the data file %s failed: %s", package.data_url->c_str(),
               result.error.c_str());
    return false;
  }
  if (rename(partial.c_str(), data.c_str()) != 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "rename");
    return false;
  }
  KLOG_INFO("download data file success");
  return true;
}

// Checks the data archive against the manifest's data_sha256sum, when it has one. 0 when it
// matches (or there is nothing to match); otherwise the archive is removed, so nothing of it is
// unpacked, and the result is -2 for a whole transfer (the source serves other data) or -1 for a
// cut one (fetched again at the retry).
int check_data_file(kivo_task &task, const kivo_package &package, bool fetched_whole) {
  if (!package.data_sha256sum) {
    return 0;
  }
  const std::string data = kivo_step_path(kivo_package_get_data_file, &package);
  char sha256[65] = "";
  if (kivo_sha256(data.c_str(), sha256) == 0 && *package.data_sha256sum == sha256) {
    return 0;
  }
  unlink(data.c_str());
  if (!fetched_whole) {
    KLOG_ERROR("data file not fetched whole");
    return -1;
  }
  return kivo_step_fail(task, "data file sha256sum mismatch", "Data file sha256sum mismatch");
}

// Removes the plain copy of a data archive when the unpacking step ends.
struct plain_copy {
  plain_copy(const std::string &archive, std::string readable)
      : path(std::move(readable)), made(path != archive) {}
  ~plain_copy() {
    if (made) {
      unlink(path.c_str());
    }
  }
  plain_copy(const plain_copy &) = delete;
  plain_copy &operator=(const plain_copy &) = delete;

  const std::string path;
  const bool made;
};

}  // namespace

std::optional<std::unordered_set<std::string>> unpack_created_paths(const kivo_package *package) {
  std::ifstream in(created_file(package));
  if (!in) {
    return std::nullopt;
  }
  const std::string install = package->installation_path.value_or("");
  std::unordered_set<std::string> keys;
  std::string line;
  while (std::getline(in, line)) {
    if (auto key = kivo_path_index_key(install, line)) {
      keys.insert(std::move(*key));
    }
  }
  return keys;
}

int kivo_execute_unpack(kivo_task *task, bool lock, bool sub_lock,
                        const std::optional<std::string> &previous_version, kivo_space_need need) {
  if (task == nullptr) {
    return -1;
  }
  kivo_step_locks locks;
  kivo_package *package = kivo_step_open_target(*task, lock, sub_lock, locks);
  if (package == nullptr) {
    return -2;
  }
  if (!kivo_step_archives_usable()) {
    return -1;
  }
  KLOG_DEBUG("data_type: %d", package->data_type);
  if (package->data_type == KIVO_PACKAGE_DATA_TYPE_URL) {
    KLOG_INFO("data type is url, downloading data file");
    if (!package->data_url) {
      KLOG_ERROR("data_url is NULL\n");
      return kivo_step_fail(*task, "download data file failed",
                            "Data type is url, but data url is NULL");
    }
    if (!download_data_file(*package)) {
      KLOG_ERROR("download data file failed");
      return -1;
    }
    if (const int r = check_data_file(*task, *package, true); r != 0) {
      return r;
    }
    // Checked as a package's own data is checked before anything was removed.
    if (const int r = kivo_verify_data(*task, *package, need); r != 0) {
      return r;
    }
  }
  const std::string install = package->installation_path.value_or("");
  KLOG_INFO("installation_path: %s", install.c_str());
  if (!install.empty() && !kivo_path_exists(install, true) &&
      kivo_mkdir_recursive(install.c_str(), 0755) != 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to create directory");
    return -1;
  }
  const std::string archive = kivo_step_path(kivo_package_get_data_file, package);
  const std::string list = kivo_step_path(kivo_package_get_file_list_file, package);
  // The plain copy the checks made (or one made now, after a restart) goes when the step ends.
  const plain_copy plain(archive, unpack_plain_data(*package, false));
  const std::string &data = plain.path;
  std::string unsafe;
  // The step's result for an archive operation's RESULT, which logged FAILURE when it failed.
  const char *const caller = __func__;
  auto settle = [&](int result, const char *failure) {
    if (result == KIVO_ARCHIVE_UNSAFE) {
      return kivo_step_unsafe(*task, unsafe);
    }
    if (result != 0) {
      KLOG_AT(caller, KIVO_LOG_ERROR, "%s", failure);
      KLOG_AT(caller, KIVO_LOG_ERROR, "unpack data file failed");
      return -1;
    }
    return 0;
  };
  // The checks before the installed version was touched read every entry (names, conflicts, the
  // entries' sizes); here the space is asked again for the plain archive's size, which holds every
  // entry's data: at a first write, the larger of it and the manifest's figure, with half again.
  struct stat data_st {};
  const uint64_t data_size =
      stat(data.c_str(), &data_st) == 0 ? static_cast<uint64_t>(data_st.st_size) : 0;
  uint64_t wanted = data_size;
  if (need == kivo_space_need::install) {
    const uint64_t needed = std::max(package->unpacked_size, data_size);
    wanted = needed > UINT64_MAX / 3 ? UINT64_MAX : needed * 3 / 2;
  }
  if (kivo_step_space_short(install.empty() ? "/" : install, wanted)) {
    return kivo_step_fail(*task, "no enough space to unpack package",
                          "No enough space to unpack package");
  }
  const kivo_step_app installed = kivo_step_find_app(*task);
  created_record created;
  if (!created.open(*package, installed.package)) {
    KLOG_ERROR("cannot record the paths the install creates");
    KLOG_ERROR("unpack data file failed");
    return -1;
  }
  // One pass: the file list is written from the entries as they are extracted, each name before
  // its entry, and every installed file is durable before the step reports success.
  KLOG_DEBUG("unpacking data file %s", data.c_str());
  kivo_conffiles_before_unpack(*package);
  if (const int r =
          settle(kivo_decompress(
                     install.c_str(), data.c_str(), &unsafe, kivo_task_stop_requested,
                     {.list_path = list.c_str(),
                      .before_entry = [&created](const char *name) { return created.note(name); }}),
                 "Failed to unpack data file");
      r != 0) {
    return r;
  }
  KLOG_DEBUG("unpack data file success, the data archive read %u times since the start",
             kivo_archive_reads(archive.c_str()) +
                 (plain.made ? kivo_archive_reads(plain.path.c_str()) : 0));
  const kivo_step_app app = kivo_step_find_app(*task);
  const kivo_package *previous = app.registered ? app.package : nullptr;
  if (previous_version) {
    previous = kivo_package_find(task->app_name->c_str(), previous_version->c_str(), false, false);
  }
  kivo_conffiles_after_unpack(*package, previous, previous_version.has_value());
  if (task->action == KIVO_TASK_ACTION_INSTALL && app.registered &&
      kivo_app_flag_check(app.flags, APP_FLAG_PRESERVE_CONF)) {
    KLOG_INFO("The preserve_conf flag of App %s has been turned on, loading preserve paths",
              task->app_name->c_str());
    load_preserve_paths(package, task->id);
  }
  return 0;
}
