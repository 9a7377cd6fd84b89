#include "kivo_store_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kivo_common.h"
#include "kivo_handle.h"
#include "kivo_json.h"
#include "kivo_option.h"
#include "libkivo_log.h"

namespace {

using dir_ptr = kivo::c_handle<DIR, closedir>;

constexpr size_t kStorageSlots = 10;
constexpr size_t kStorageSize = 512;
// A store is two levels deep (app, version) with the control directory below: far fewer than this.
constexpr unsigned kMaxDepth = 32;
constexpr size_t kBlock = 65536;

// Bytes available to unprivileged users on the file system of DIR; none when it cannot be asked (a
// store not made yet has no file system to ask).
std::optional<uint64_t> space_of(const std::string &dir) {
  struct statvfs vfs {};
  if (statvfs(dir.c_str(), &vfs) != 0) {
    KLOG_ERRNO(errno == ENOENT ? KIVO_LOG_DEBUG : KIVO_LOG_ERROR, "statvfs");
    return std::nullopt;
  }
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

struct totals {
  uint64_t files = 0;
  uint64_t directories = 0;
  uint64_t bytes = 0;
};

// The failure's text: WHAT of PATH and errno's text.
std::string failed(const std::string &what, const std::string &path) {
  return what + " " + path + ": " + strerror(errno);
}

// The names in the directory FD, without "." and "..", sorted.
std::optional<std::vector<std::string>> names_in(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return std::nullopt;
  }
  dir_ptr d(fdopendir(copy));
  if (!d) {
    close(copy);
    return std::nullopt;
  }
  rewinddir(d.get());
  std::set<std::string> names;
  while (const dirent *e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names.insert(e->d_name);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

kivo::unique_fd open_dir_at(int at, const char *name) {
  return kivo::unique_fd(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Gives the copy DST the owner, mode and times of ST, then syncs it.
bool settle(int dst, const struct stat &st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Owner before mode: a change of owner clears the set-user and set-group bits.
  return fchown(dst, st.st_uid, st.st_gid) == 0 && fchmod(dst, st.st_mode & 07777) == 0 &&
         futimens(dst, times) == 0 && fsync(dst) == 0;
}

bool copy_file_at(int src_dir, int dst_dir, const std::string &name, const std::string &path,
                  totals &t, std::string &why) {
  const kivo::unique_fd in(openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!in || fstat(in.get(), &st) != 0) {
    why = failed("cannot read", path);
    return false;
  }
  const kivo::unique_fd out(
      openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    why = failed("cannot create the copy of", path);
    return false;
  }
  std::vector<char> block(kBlock);
  for (;;) {
    const ssize_t n = read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      why = failed("cannot read", path);
      return false;
    }
    if (n == 0) {
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out.get(), block.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        why = failed("cannot write the copy of", path);
        return false;
      }
      done += w;
    }
    t.bytes += static_cast<uint64_t>(n);
  }
  if (!settle(out.get(), st)) {
    why = failed("cannot make durable the copy of", path);
    return false;
  }
  ++t.files;
  return true;
}

// Copies the tree of the directory SRC (PATH) into the empty directory DST, every file and
// directory synced before the directory that holds it.
bool copy_tree(int src, int dst, const std::string &path, unsigned depth, totals &t,
               std::string &why) {
  if (depth > kMaxDepth) {
    why = path + ": deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  const auto names = names_in(src);
  if (!names) {
    why = failed("cannot list", path);
    return false;
  }
  for (const std::string &name : *names) {
    const std::string entry = path + "/" + name;
    struct stat st {};
    if (fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      why = failed("cannot read", entry);
      return false;
    }
    if (S_ISREG(st.st_mode)) {
      if (!copy_file_at(src, dst, name, entry, t, why)) {
        return false;
      }
    } else if (S_ISDIR(st.st_mode)) {
      if (mkdirat(dst, name.c_str(), 0700) != 0) {
        why = failed("cannot create the copy of", entry);
        return false;
      }
      const kivo::unique_fd from = open_dir_at(src, name.c_str());
      const kivo::unique_fd to = open_dir_at(dst, name.c_str());
      if (!from || !to) {
        why = failed("cannot open", entry);
        return false;
      }
      if (!copy_tree(from.get(), to.get(), entry, depth + 1, t, why)) {
        return false;
      }
      if (!settle(to.get(), st)) {
        why = failed("cannot make durable the copy of", entry);
        return false;
      }
      ++t.directories;
    } else {
      // The store holds the daemon's own files only: a link or a device there is no package.
      why = entry + ": not a regular file or directory";
      return false;
    }
  }
  if (fsync(dst) != 0) {
    why = failed("cannot make durable the copy of", path);
    return false;
  }
  return true;
}

bool same_content(int a, int b) {
  std::vector<char> x(kBlock);
  std::vector<char> y(kBlock);
  for (;;) {
    const ssize_t n = read(a, x.data(), x.size());
    if (n < 0) {
      return false;
    }
    ssize_t got = 0;
    while (got < n) {
      const ssize_t m = read(b, y.data() + got, static_cast<size_t>(n - got));
      if (m <= 0) {
        return false;
      }
      got += m;
    }
    if (n == 0) {
      char extra = 0;
      return read(b, &extra, 1) == 0;
    }
    if (memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) {
      return false;
    }
  }
}

// Whether the tree of the directory COPY holds exactly what that of ORIGINAL (PATH) holds: the
// same names, kinds, modes, owners and file contents.
bool same_tree(int original, int copy, const std::string &path, unsigned depth, std::string &why) {
  const auto names = names_in(original);
  const auto copied = names_in(copy);
  if (!names || !copied || *names != *copied || depth > kMaxDepth) {
    why = path + ": the copy holds other names";
    return false;
  }
  for (const std::string &name : *names) {
    const std::string entry = path + "/" + name;
    struct stat a {};
    struct stat b {};
    if (fstatat(original, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstatat(copy, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0 || a.st_mode != b.st_mode ||
        a.st_uid != b.st_uid || a.st_gid != b.st_gid ||
        (S_ISREG(a.st_mode) && a.st_size != b.st_size)) {
      why = entry + ": the copy differs";
      return false;
    }
    if (S_ISDIR(a.st_mode)) {
      const kivo::unique_fd x = open_dir_at(original, name.c_str());
      const kivo::unique_fd y = open_dir_at(copy, name.c_str());
      if (!x || !y || !same_tree(x.get(), y.get(), entry, depth + 1, why)) {
        why = why.empty() ? entry + ": the copy cannot be read" : why;
        return false;
      }
      continue;
    }
    const kivo::unique_fd x(openat(original, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const kivo::unique_fd y(openat(copy, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!x || !y || !same_content(x.get(), y.get())) {
      why = entry + ": the copy's content differs";
      return false;
    }
  }
  return true;
}

// Syncs the directory PATH (so that an entry just made in it is durable).
bool sync_dir(const std::string &path) {
  const kivo::unique_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && fsync(fd.get()) == 0;
}

std::string parent_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Copies STORE to TARGET (made here, empty), durable and checked. False with WHY set; the partial
// copy is then removed.
bool copy_store(const std::string &store, const std::string &target, totals &t, std::string &why) {
  const kivo::unique_fd src(open(store.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!src || fstat(src.get(), &st) != 0) {
    why = failed("cannot open", store);
    return false;
  }
  const std::string parent = parent_of(target);
  if (kivo_mkdir_recursive(parent.c_str(), 0755) != 0) {
    why = failed("cannot create", parent);
    return false;
  }
  struct stat left {};
  if (lstat(target.c_str(), &left) == 0) {
    // What an earlier move cut short left there; the store itself is the one to copy.
    KLOG_WARN("removing %s, left by an earlier move of the package store", target.c_str());
    if (kivo_remove_tree_at(AT_FDCWD, target.c_str()) != 0) {
      why = failed("cannot remove", target);
      return false;
    }
  }
  if (mkdir(target.c_str(), 0700) != 0) {
    why = failed("cannot create", target);
    return false;
  }
  const kivo::unique_fd dst(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  bool ok = dst && copy_tree(src.get(), dst.get(), store, 0, t, why);
  if (ok && (!settle(dst.get(), st) || !sync_dir(parent))) {
    why = failed("cannot make durable", target);
    ok = false;
  }
  if (ok) {
    ok = same_tree(src.get(), dst.get(), store, 0, why);
  }
  if (!ok && kivo_remove_tree_at(AT_FDCWD, target.c_str()) != 0) {
    KLOG_WARN("cannot remove the partial copy %s: %s", target.c_str(), strerror(errno));
  }
  return ok;
}

}  // namespace

void kivo_store_move() {
  if (!kivo_option_info || !kivo_option_info->package_path) {
    return;
  }
  const std::string store = *kivo_option_info->package_path;
  const auto space = space_of(store);
  if (!space || *space >= KIVO_STORE_MIN_SPACE) {
    return;
  }
  const std::string config = kivo_option_info->install_path + "/etc/kivo/kivo_monitor/config.json";
  std::vector<std::string> storage(kStorageSlots);
  if (config.size() >= 1024 ||
      kivo_conf_json_get_array(config.c_str(), "storage", storage, kStorageSize) != 0) {
    KLOG_DEBUG("package store %s has %llu bytes available and no storage directory to move to",
               store.c_str(), static_cast<unsigned long long>(*space));
    return;
  }
  for (const std::string &dir : storage) {
    const auto room = dir.empty() ? std::nullopt : space_of(dir);
    if (!room || *room < KIVO_STORE_MIN_SPACE) {
      continue;
    }
    const std::string target = dir + "/kivo_updater/packages";
    KLOG_INFO("package store %s has %llu bytes available: moving it to %s (%llu bytes available)",
              store.c_str(), static_cast<unsigned long long>(*space), target.c_str(),
              static_cast<unsigned long long>(*room));
    totals t;
    std::string why;
    if (!copy_store(store, target, t, why)) {
      KLOG_ERROR("copy %s to %s failed: %s", store.c_str(), target.c_str(), why.c_str());
      return;
    }
    if (kivo_set_package_path(target.c_str()) != 0) {
      // The file still names the old store: a start would find the copy out of date.
      KLOG_ERROR("copy %s to %s failed: the package path file cannot be written", store.c_str(),
                 target.c_str());
      kivo_option_info->package_path = store;
      if (kivo_remove_tree_at(AT_FDCWD, target.c_str()) != 0) {
        KLOG_WARN("cannot remove the copy %s: %s", target.c_str(), strerror(errno));
      }
      return;
    }
    KLOG_INFO(
        "package store moved to %s: %llu files, %llu directories, %llu bytes, copied, synced "
        "and checked",
        target.c_str(), static_cast<unsigned long long>(t.files),
        static_cast<unsigned long long>(t.directories), static_cast<unsigned long long>(t.bytes));
    if (kivo_remove_tree_at(AT_FDCWD, store.c_str()) != 0) {
      KLOG_WARN("the old package store %s cannot be removed whole: %s", store.c_str(),
                strerror(errno));
    } else {
      KLOG_INFO("old package store %s removed", store.c_str());
    }
    KLOG_DEBUG("package_path: %s", target.c_str());
    return;
  }
  KLOG_INFO("package store %s has %llu bytes available and no storage directory has %llu",
            store.c_str(), static_cast<unsigned long long>(*space),
            static_cast<unsigned long long>(KIVO_STORE_MIN_SPACE));
}
