#include "kivo_preserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "kivo_common.h"
#include "kivo_config.h"
#include "kivo_file.h"
#include "kivo_json.h"
#include "kivo_option.h"
#include "kivo_task_work.h"
#include "libkivo_log.h"

namespace {

constexpr size_t PATH_MAX_LEN = 2048;

// Makes DIR a directory of this user alone (mode 0700). Whatever else stands there (a link, a
// file, a directory of another user) is removed first, never followed.
bool private_dir(const std::string &dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && st.st_uid == geteuid())) {
    KLOG_WARN("replacing %s: not a directory of ours", dir.c_str());
    (void)kivo_remove_tree_at(AT_FDCWD, dir.c_str());
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to create directory");
    return false;
  }
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      chmod(dir.c_str(), 0700) != 0) {
    KLOG_ERROR("cannot make private directory %s", dir.c_str());
    return false;
  }
  return true;
}

std::string store_root() {
  return (kivo_option_info ? kivo_option_info->config_path : std::string()) + "/preserve";
}

// A preserve path with a ".." component could lead out of the store or the installation path.
bool path_is_safe(const std::string &p) {
  if (kivo_path_has_dotdot(p)) {
    KLOG_ERROR("refusing unsafe preserve path: %s", p.c_str());
    return false;
  }
  return true;
}

// Removes whatever stands at PATH (a tree, a file, a link itself); nothing when it is absent.
void remove_path(const std::string &path) { (void)kivo_remove_tree_at(AT_FDCWD, path.c_str()); }

// The directory part of PATH ("/" for a path right under the root); none when PATH has no "/" or
// the directory is too long.
std::optional<std::string> parent_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash >= PATH_MAX_LEN) {
    KLOG_ERROR("Failed to get directory of file");
    return std::nullopt;
  }
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool ensure_dir(const std::string &dir, mode_t mode) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return true;
  }
  if (kivo_mkdir_recursive(dir.c_str(), mode) != 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to create directory");
    return false;
  }
  return true;
}

// Where the copy of preserve path P of an app lies in that app's store STORE.
std::string saved_copy(const std::string &store, const std::string &p) {
  return p.starts_with('/') ? store + "/absolute" + p : store + "/relative/" + p;
}

// The place of preserve path P on the node for a package installed at INSTALL.
std::string node_path(const std::string &install, const std::string &p) {
  return p.starts_with('/') ? p : install + "/" + p;
}

// Calls FN(place on the node, saved copy) for each usable preserve path of PACKAGE, whose app's
// store is STORE; empty paths and those with a ".." component are skipped.
template <class Fn>
void for_each_preserved(const kivo_package &package, const std::string &store, Fn fn) {
  const std::string install = package.installation_path.value_or("");
  for (const auto &entry : package.preserve_paths) {
    if (entry && !entry->empty() && path_is_safe(*entry)) {
      fn(node_path(install, *entry), saved_copy(store, *entry));
    }
  }
}

// Preserve paths that do not exist: the first few named at INFO, the rest in one summary line
// (a manifest may list thousands).
class missing_paths {
 public:
  // ONE ends the line of a named path, MANY the summary.
  missing_paths(const char *one, const char *many) : one_(one), many_(many) {}
  missing_paths(const missing_paths &) = delete;
  missing_paths &operator=(const missing_paths &) = delete;
  ~missing_paths() {
    if (count_ > named_max) {
      KLOG_INFO("%zu more preserve paths %s", count_ - named_max, many_);
    }
  }
  void add(const std::string &path) {
    if (++count_ <= named_max) {
      KLOG_INFO("preserve path %s %s", kivo_escaped(path).c_str(), one_);
    }
  }

 private:
  static constexpr size_t named_max = 10;
  const char *one_;
  const char *many_;
  size_t count_ = 0;
};

}  // namespace

std::string kivo_preserve_dir(const std::string &app_name) { return store_root() + "/" + app_name; }

std::optional<std::string> save_preserve_paths(const kivo_package *package, int32_t task_id,
                                               bool keep_earlier) {
  if (package == nullptr || package->preserve_paths.empty()) {
    return std::nullopt;
  }
  // The first failure, as "PATH: REASON" with the reason of the failed call (errno).
  auto failure = [](const std::string &path, int error) {
    return std::optional(path + ": " + strerror(error));
  };
  const std::string store = kivo_preserve_dir(package->app_name);
  kivo_task_work &work = kivo_task_work_of(task_id, package->app_name);
  bool adopted = false;
  if (!work.preserved && kivo_path_exists(store, false)) {
    if (keep_earlier) {
      // The tree is what a failed task left; the copies were saved before it touched anything.
      KLOG_INFO(
          "keeping the preserved files of %s saved by an earlier task: its installed "
          "version needs a reinstall",
          package->app_name.c_str());
      adopted = true;
    } else {
      // Copies of an earlier task that ended without restoring them: stale for this work.
      KLOG_INFO("removing preserved files of %s saved by an earlier task",
                package->app_name.c_str());
      remove_path(store);
    }
  }
  errno = 0;
  if (!private_dir(store_root()) || !private_dir(store)) {
    return failure(store, errno != 0 ? errno : EACCES);
  }
  if (!work.preserved) {
    work.preserved = true;
    if (kivo_task_work_save() != 0) {
      work.preserved = false;
      // Copies nobody owns would never be restored.
      const std::string file = kivo_task_work_file();
      return std::optional(file + ": " + kivo_config_write_failure(file).value_or("not written"));
    }
  }
  if (adopted) {
    return std::nullopt;
  }
  std::optional<std::string> failed;
  missing_paths missing("does not exist, nothing to save", "do not exist, nothing to save");
  for_each_preserved(*package, store, [&](const std::string &source, const std::string &copy) {
    if (failed) {
      return;
    }
    if (!kivo_path_exists(source, false)) {
      // Never installed, or an earlier attempt of this task removed it after saving it: that
      // copy is the one to keep.
      missing.add(source);
      return;
    }
    errno = 0;
    const auto dir = parent_of(copy);
    if (!dir || !ensure_dir(*dir, 0700)) {
      failed = failure(source, errno != 0 ? errno : ENAMETOOLONG);
      return;
    }
    // The new copy replaces the old one only once it is whole.
    const std::string fresh = copy + ".new";
    remove_path(fresh);
    if (kivo_copy(source.c_str(), fresh.c_str()) != 0) {
      failed = failure(source, errno);
      remove_path(fresh);
      return;
    }
    remove_path(copy);
    if (rename(fresh.c_str(), copy.c_str()) != 0) {
      failed = failure(source, errno);
      remove_path(fresh);
    }
  });
  // The old version's files are removed once this step ends: the copies must outlive a power cut
  // from then on.
  if (!failed && kivo_file_system_sync(store) != 0) {
    failed = failure(store, errno);
  }
  if (failed) {
    KLOG_ERROR("cannot preserve %s", failed->c_str());
  }
  return failed;
}

void load_preserve_paths(const kivo_package *package, int32_t task_id) {
  if (package == nullptr) {
    return;
  }
  const std::string store = kivo_preserve_dir(package->app_name);
  if (const kivo_task_work *work = kivo_task_work_find(task_id);
      work == nullptr || !work->preserved) {
    KLOG_INFO("no preserved files of %s saved by task %d", package->app_name.c_str(), task_id);
    return;
  }
  missing_paths missing("was not saved, nothing to restore", "were not saved, nothing to restore");
  // Others may write in the installation path: the copies go beneath it, never through a link
  // that leads out of it (an absolute path's own place is beneath "/").
  const std::string install = package->installation_path.value_or("");
  const kivo_root install_root = kivo_root_open(install);
  const kivo_root node_root = kivo_root_open("");
  if (!install_root) {
    KLOG_ERROR("cannot restore preserved paths under %s: %s",
               install.empty() ? "/" : install.c_str(), strerror(errno));
  }
  // Logged after the walk rather than in the lambda, whose function name the log would show.
  std::vector<std::pair<std::string, bool>> copied;  // target, restored
  for_each_preserved(*package, store, [&](const std::string &target, const std::string &copy) {
    if (!kivo_path_exists(copy, false)) {
      missing.add(target);
      return;
    }
    const bool absolute = copy.starts_with(store + "/absolute/");
    const kivo_root &root = absolute ? node_root : install_root;
    const std::string_view name = std::string_view(target).substr(absolute ? 0 : install.size());
    copied.emplace_back(target, root && kivo_copy_beneath(copy.c_str(), root, name) == 0);
  });
  for (const auto &[target, restored] : copied) {
    if (restored) {
      KLOG_INFO("preserved %s restored", target.c_str());
    } else {
      KLOG_ERROR("Failed to copy directory");
    }
  }
}

void kivo_preserve_discard(const std::string &app_name) {
  remove_path(kivo_preserve_dir(app_name));
}

bool kivo_preserve_saved(const std::string &app_name) {
  return kivo_path_exists(kivo_preserve_dir(app_name), false);
}
