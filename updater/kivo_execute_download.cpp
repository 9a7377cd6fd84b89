/*
 * Takes a task's target package from its record to verified, extracted files. The step resolves
 * the package, checks its fields and the disk space, then either accepts the package file already
 * there or fetches one into a partial file. Digests are compared before the rename, so content
 * that failed them never gets the package file's name. Extraction follows, and the path conflict
 * check gives the final result.
 */
#include "kivo_execute_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kivo_curl.h"
#include "kivo_execute_unpack.h"
#include "kivo_file.h"
#include "kivo_hash.h"
#include "kivo_path_index.h"
#include "kivo_step.h"
#include "kivo_task_system.h"
#include "libkivo_log.h"

namespace {}  // namespace

// A package with only an MD5 digest is accepted on that alone; with both, the SHA-256 must match
// too, and with only a SHA-256 the MD5 part is skipped. A missing digest gives -2 rather than -1,
// because fetching the file again could not supply one.
int check_package_file_hash(const kivo_package *package, kivo_task *task, const char *file) {
  if (package == nullptr || file == nullptr) {
    return -1;
  }
  if (package->md5sum) {
    // 32 hex digits and the terminating null make 33 chars. The comparison is exact, letter case
    // included.
    char md5[33] = "";
    if (kivo_md5(file, md5) != 0 || *package->md5sum != md5) {
      KLOG_ERROR("hash check fail, file not integrality");
      return -1;
    }
    if (!package->sha256sum) {
      return 0;
    }
  }
  if (!package->sha256sum) {
    KLOG_ERROR("no hash value in package file");
    if (task != nullptr) {
      task->error_msg = "No hash value in package file";
    }
    return -2;
  }
  char sha256[65] = "";
  if (kivo_sha256(file, sha256) != 0 || *package->sha256sum != sha256) {
    KLOG_ERROR("hash check fail, file not integrality");
    return -1;
  }
  return 0;
}

int kivo_execute_download(kivo_task *task, bool lock, bool sub_lock) {
  if (task == nullptr) {
    return -1;
  }
  kivo_step_locks locks;
  kivo_package *package = kivo_step_open_target(*task, lock, sub_lock, locks);
  if (package == nullptr) {
    return -2;
  }
  // Guards the dereferences of filename and src further down, where the URL is built.
  if (package->app_name.empty() || package->version.empty() || !package->filename ||
      !package->src) {
    return kivo_step_fail(*task, "package info is not complete", "Package info is not complete");
  }
  const std::string dir = kivo_step_path(kivo_package_get_path, package);
  if (auto available = kivo_task_sys.available_space(dir.c_str())) {
    // Archive and extracted content must fit together: size 40 and unpacked size 100 fail with 120
    // available, since 120 < 140. An available value of 0, like no value, skips the check.
    if (*available != 0 && *available < package->size + package->unpacked_size) {
      return kivo_step_fail(*task, "no enough space to download package",
                            "No enough space to download package");
    }
  }
  const std::string file = kivo_step_path(kivo_package_get_package_file, package);
  const std::string url =
      *package->src + "/packages/" + kivo_url_escape_segment(package->app_name) + "/" +
      kivo_url_escape_segment(package->version) + "/" + kivo_url_escape_segment(*package->filename);

  bool verified = false;
  if (kivo_path_exists(file, false)) {
    KLOG_INFO("%s already exist, checking hash", file.c_str());
    const int checked = check_package_file_hash(package, task, file.c_str());
    if (checked == -2) {
      return -2;
    }
    if (checked == 0) {
      verified = true;
    } else {
      KLOG_WARN("Hash check failed, redownloading package");
      unlink(file.c_str());
    }
  }
  if (!verified) {
    // The transfer lands in a partial file beside the package file, so a cut transfer goes on
    // where it stopped at the next attempt and the package file only ever appears whole.
    const std::string partial = file + ".part";
    KLOG_INFO("downloading %s", url.c_str());
    kivo_download_result result;
    const int downloaded =
        kivo_download_resume(url, KIVO_STEP_CONNECT_TIMEOUT, KIVO_STEP_TOTAL_TIMEOUT, partial,
                             kivo_task_stop_requested, result);
    if (result.resumed) {
      KLOG_INFO("download resumed, %lld bytes added", static_cast<long long>(result.bytes));
    }
    if (downloaded != 0) {
      KLOG_ERROR("download of %s not complete (http status %ld)", url.c_str(), result.http_status);
    }
    // The digest decides, not the transfer result: a partial file that is already complete passes
    // even if this transfer reported an error. After a failed transfer and a mismatch the partial
    // file stays, to be continued.
    const int checked = check_package_file_hash(package, task, partial.c_str());
    if (checked == -2) {
      return -2;
    }
    if (checked != 0) {
      // A complete transfer with a wrong digest is no prefix of the right file: start over.
      if (downloaded == 0) {
        unlink(partial.c_str());
      }
      return -1;
    }
    if (rename(partial.c_str(), file.c_str()) != 0) {
      KLOG_ERROR("cannot rename %s: %s", partial.c_str(), strerror(errno));
      return -1;
    }
  }
  KLOG_INFO("check hash success");
  std::string unsafe;
  // Control files are extracted only after the package file was unpacked with 0. Either call can
  // give -2 and name the offending entry in unsafe.
  int unpacked = unpack_package_file(package, &unsafe);
  if (unpacked == 0) {
    unpacked = unpack_control_file(package, &unsafe);
    if (unpacked == -1) {
      KLOG_ERROR("unpack control file failed");
    }
  } else if (unpacked == -1) {
    KLOG_ERROR("unpack package file failed");
  }
  if (unpacked == -2) {
    return kivo_step_unsafe(*task, unsafe);
  }
  if (unpacked == -1) {
    // The digests matched: an archive that cannot be read never will be.
    if (const auto reason = unpack_unreadable_reason(package)) {
      const std::string message = "Package archive unreadable: " + *reason;
      return kivo_step_fail(*task, libkivo_log_peer_text(message).c_str(), message.c_str());
    }
    // With no unreadable reason the archive itself is not blamed, so the failure stays a plain -1
    // without an error_msg from here.
    return -1;
  }
  return kivo_path_index_check_conflicts(task);
}
