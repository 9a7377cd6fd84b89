#include "kivo_verify.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kivo_archive.h"
#include "kivo_execute_unpack.h"
#include "kivo_file.h"
#include "kivo_path_index.h"
#include "kivo_step.h"
#include "kivo_task_system.h"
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

}  // namespace

int kivo_verify_file_conflicts(kivo_task &task, const kivo_package & /*package*/) {
  return kivo_path_index_check_conflicts(&task);
}

int kivo_verify_data(kivo_task &task, const kivo_package &package) {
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
  if (const int r = kivo_path_index_check_keys(task, keys); r != 0) {
    return r;
  }
  // What the archive itself says it writes, and the manifest's figure with the unpacking's margin.
  uint64_t needed = bytes;
  if (package.unpacked_size / 2 < UINT64_MAX / 3 && package.unpacked_size * 3 / 2 > needed) {
    needed = package.unpacked_size * 3 / 2;
  }
  const std::string where = existing_ancestor(package.installation_path.value_or(""));
  if (auto available = kivo_task_sys.available_space(where.c_str())) {
    if (*available != 0 && *available < needed) {
      KLOG_ERROR("%llu bytes needed at %s, %llu available", static_cast<unsigned long long>(needed),
                 where.c_str(), static_cast<unsigned long long>(*available));
      return kivo_step_fail(task, "no enough space to unpack package",
                            "No enough space to unpack package");
    }
  }
  return 0;
}

int kivo_verify_package(kivo_task &task, kivo_package &package) {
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
  if (package.data_type == KIVO_PACKAGE_DATA_TYPE_URL) {
    return 0;  // its data arrives at UNPACKING and is checked there
  }
  return kivo_verify_data(task, package);
}
