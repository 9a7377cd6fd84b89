#include "kivo_execute_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kivo_curl.h"
#include "kivo_file.h"
#include "kivo_hash.h"
#include "kivo_package_archive.h"
#include "kivo_step.h"
#include "kivo_task_system.h"
#include "kivo_verify.h"
#include "libkivo_log.h"

namespace {

// Why the last DOWNLOADING step failed (task processor thread).
std::string last_failure;

// A package file's digests as lower-case hex, each filled only when the check needs it.
struct package_digests {
  char md5[33] = "";
  char sha256[65] = "";
};

// The digest check of PACKAGE against the file's DIGESTS (none: the file could not be digested):
// every digest the record has must match, MD5 first; -2 when it has none.
int compare_digests(const kivo_package &package, kivo_task *task, const package_digests *digests) {
  if (!package.md5sum && !package.sha256sum) {
    KLOG_ERROR("no hash value in package file");
    if (task != nullptr) {
      task->error_msg = "No hash value in package file";
    }
    return -2;
  }
  if (digests == nullptr) {
    KLOG_ERROR("hash check fail, the file's digests cannot be computed");
    last_failure = "the package file cannot be read";
    return -1;
  }
  // Both digests of a mismatch are logged: a stale manifest and a damaged transfer look alike.
  const char *const caller = __func__;
  const auto mismatch = [caller](const char *name, const std::string &expected, const char *have) {
    KLOG_AT(caller, KIVO_LOG_ERROR, "hash check fail, file not integrality: %s expected %s, got %s",
            name, kivo_escaped(expected).c_str(), have);
    last_failure =
        std::string(name) + " mismatch: expected " + kivo_escaped(expected) + ", got " + have;
    return -1;
  };
  if (package.md5sum && *package.md5sum != digests->md5) {
    return mismatch("md5", *package.md5sum, digests->md5);
  }
  if (package.sha256sum && *package.sha256sum != digests->sha256) {
    return mismatch("sha256", *package.sha256sum, digests->sha256);
  }
  return 0;
}

// Digests a download as it is written, beside the transfer (each digest on a worker thread of its
// own): the part a resumed download keeps is read once when the transfer starts appending, then
// every written block is fed as it passes.
class download_digest {
 public:
  explicit download_digest(const kivo_package &package)
      : md5_(package.md5sum.has_value()), sha256_(package.sha256sum.has_value()) {
    watch_.start = [this](int fd, int64_t offset) {
      streaming_ = digest_.start(md5_, sha256_) && digest_.update_from_file(fd, offset);
      return true;  // a digest that failed falls back to reading the file afterwards
    };
    watch_.data = [this](const char *data, size_t size) {
      if (streaming_) {
        streaming_ = digest_.update(data, size);
      }
    };
  }
  download_digest(const download_digest &) = delete;
  download_digest &operator=(const download_digest &) = delete;
  [[nodiscard]] const kivo_download_watch *watch() const { return &watch_; }
  // The digests of FILE when the stream saw exactly its bytes; none otherwise (a write that
  // failed half-way, no answer written at all).
  [[nodiscard]] bool finish(const std::string &file, package_digests &out) {
    struct stat st {};
    return streaming_ && stat(file.c_str(), &st) == 0 &&
           static_cast<uint64_t>(st.st_size) == digest_.length() &&
           digest_.finish(out.md5, out.sha256);
  }

 private:
  bool md5_;
  bool sha256_;
  bool streaming_ = false;
  kivo_parallel_digest digest_;
  kivo_download_watch watch_;
};

}  // namespace

const std::string &kivo_execute_download_failure() { return last_failure; }

int check_package_file_hash(const kivo_package *package, kivo_task *task, const char *file) {
  if (package == nullptr || file == nullptr) {
    return -1;
  }
  if (!package->md5sum && !package->sha256sum) {
    return compare_digests(*package, task, nullptr);
  }
  package_digests digests;
  const bool digested =
      kivo_file_digest(file, package->md5sum.has_value(), package->sha256sum.has_value(),
                       digests.md5, digests.sha256) == 0;
  return compare_digests(*package, task, digested ? &digests : nullptr);
}

int kivo_execute_download(kivo_task *task, bool lock, bool sub_lock, kivo_space_need need) {
  last_failure = "unknown";
  if (task == nullptr) {
    return -1;
  }
  kivo_step_locks locks;
  kivo_package *package = kivo_step_open_target(*task, lock, sub_lock, locks);
  if (package == nullptr) {
    return -2;
  }
  if (package->app_name.empty() || package->version.empty() || !package->filename ||
      !package->src) {
    return kivo_step_fail(*task, "package info is not complete", "Package info is not complete");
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
    // Room for the package file and what is taken out of it; none is asked when the file is there.
    if (kivo_step_space_short(kivo_step_path(kivo_package_get_path, package),
                              package->size + package->unpacked_size)) {
      return kivo_step_fail(*task, "no enough space to download package",
                            "No enough space to download package");
    }
    // The transfer lands in a partial file beside the package file, so a cut transfer goes on
    // where it stopped at the next attempt and the package file only ever appears whole.
    const std::string partial = file + ".part";
    KLOG_INFO("downloading %s", url.c_str());
    kivo_download_result result;
    download_digest digest(*package);
    const int downloaded =
        kivo_download_resume(url, KIVO_STEP_CONNECT_TIMEOUT, KIVO_STEP_TOTAL_TIMEOUT, partial,
                             kivo_task_stop_requested, result, digest.watch());
    if (result.resumed) {
      KLOG_INFO("download resumed, %lld bytes added", static_cast<long long>(result.bytes));
    }
    if (downloaded != 0) {
      KLOG_ERROR("download of %s not complete: %s", url.c_str(), result.error.c_str());
    }
    // The digests were taken as the bytes arrived; the file is read again only when they do not
    // cover it.
    package_digests digests;
    const int checked = digest.finish(partial, digests)
                            ? compare_digests(*package, task, &digests)
                            : check_package_file_hash(package, task, partial.c_str());
    if (checked == -2) {
      return -2;
    }
    if (checked != 0) {
      if (downloaded != 0) {
        last_failure = result.error;  // the transfer's cause, not the digest of a part
      }
      // A complete transfer with a wrong digest is no prefix of the right file: start over.
      if (downloaded == 0) {
        unlink(partial.c_str());
      }
      return -1;
    }
    if (rename(partial.c_str(), file.c_str()) != 0) {
      KLOG_ERROR("cannot rename %s: %s", partial.c_str(), strerror(errno));
      last_failure = std::string("cannot rename ") + partial + ": " + strerror(errno);
      return -1;
    }
  }
  KLOG_INFO("check hash success");
  if (!kivo_step_archives_usable(&last_failure)) {
    return -1;
  }
  // Everything that can be known of the package is checked before the node is touched.
  if (const int verified_package = kivo_verify_package(*task, *package, need);
      verified_package != 0) {
    if (verified_package == -1) {
      last_failure = "the package file cannot be unpacked";
    }
    return verified_package;
  }
  if (unpack_control_file(package) != 0) {
    KLOG_ERROR("unpack control file failed");
    last_failure = "the control file cannot be unpacked";
    return -1;
  }
  // Once this step ends, the saved status lets the installed version be removed: the package
  // file and what was taken out of it (control scripts, the data archive) must outlive a power
  // cut from then on, or a resumed task would unpack whatever reached the disk.
  const std::string dir = kivo_step_path(kivo_package_get_path, package);
  if (kivo_file_system_sync(dir) != 0) {
    KLOG_ERROR("cannot sync the package store at %s: %s", dir.c_str(), strerror(errno));
    last_failure = std::string("cannot sync the package store: ") + strerror(errno);
    return -1;
  }
  return 0;
}
