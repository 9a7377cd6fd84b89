#include "kivo_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kivo_handle.h"
#include "kivo_json.h"
#include "libkivo_log.h"

namespace {

std::atomic<unsigned> temp_counter{0};

// Works on the text alone: "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
std::string parent_dir(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest. Empty DATA succeeds without a call.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates a temporary file of a name no other writer uses; "" when that fails.
kivo::unique_fd create_temp(const std::string &path, std::string &temp) {
  // The counter moves on at each try, so a name left by a dead process with the same pid is
  // stepped over.
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(temp_counter++);
    kivo::unique_fd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    // Another error than EEXIST would meet the next name too; errno stays set for the caller.
    if (fd || errno != EEXIST) {
      return fd;
    }
  }
  return kivo::unique_fd();
}

}  // namespace

int kivo_file_replace(const char *path, std::string_view data) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return KIVO_FILE_OPEN_FAILED;
  }
  const std::string target(path);
  std::string temp;
  kivo::unique_fd fd = create_temp(target, temp);
  if (!fd) {
    return KIVO_FILE_OPEN_FAILED;
  }
  struct stat old {};
  bool ok = true;
  if (::stat(path, &old) == 0 && S_ISREG(old.st_mode)) {
    // fchmod is not subject to the umask, unlike the mode given to open. The mask drops the file
    // type: 0100600 becomes 0600.
    ok = ::fchmod(fd.get(), old.st_mode & 07777) == 0;
  }
  // The data must be on disk before the rename, or a power cut could leave the new name on an
  // incomplete file. The chain stops at the first failure, which keeps its errno.
  ok = ok && write_all(fd.get(), data) && ::fsync(fd.get()) == 0;
  // release comes first, so that the destructor does not close the same number a second time.
  ok = ok && ::close(fd.release()) == 0;
  ok = ok && ::rename(temp.c_str(), path) == 0;
  if (!ok) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return KIVO_FILE_WRITE_FAILED;
  }
  // The rename itself is durable only once the directory is synced.
  kivo::unique_fd dir(::open(parent_dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // EINVAL means that this descriptor does not support syncing, which is not counted as a failure.
  if (!dir || (::fsync(dir.get()) != 0 && errno != EINVAL)) {
    return KIVO_FILE_WRITE_FAILED;
  }
  return KIVO_FILE_OK;
}

void kivo_file_remove_stale(const char *path) {
  if (path == nullptr || *path == '\0') {
    return;
  }
  const std::string target(path);
  const std::string dir = parent_dir(target);
  const auto slash = target.rfind('/');
  const std::string prefix =
      (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp.";
  kivo::c_handle<DIR, closedir> d(opendir(dir.c_str()));
  if (!d) {
    return;
  }
  while (const dirent *entry = readdir(d.get())) {
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      unlinkat(dirfd(d.get()), entry->d_name, 0);
    }
  }
}

int kivo_file_replace_json(const char *path, const json_t *root) {
  // A state file changes little between saves: its old size spares the text most regrowth.
  struct stat old {};
  // An eighth is added for growth: an old file of 8000 bytes reserves 9000.
  const size_t expected =
      ::stat(path, &old) == 0 && S_ISREG(old.st_mode)
          ? static_cast<size_t>(old.st_size) + static_cast<size_t>(old.st_size) / 8
          : 0;
  const std::optional<std::string> text = kivo_json_dump_text(root, JSON_INDENT(4), expected);
  if (!text) {
    errno = EINVAL;
    return KIVO_FILE_WRITE_FAILED;
  }
  return kivo_file_replace(path, *text);
}

bool kivo_path_has_dotdot(std::string_view path) {
  size_t start = 0;
  // The last component ends at the end of the text, so "a/.." is caught at 2 to 4; start then
  // becomes 5 and ends the loop. "..a" does not match, since whole components are compared.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

namespace {

// Without the cast, bytes of 0x80 and above would be negative where char is signed and count as
// controls, which would spoil UTF-8 text.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

bool kivo_path_exists(const std::string &path, bool follow_links) {
  struct stat st {};
  return (follow_links ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0;
}

bool kivo_has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), is_control);
}

std::string kivo_shown(std::string_view text) {
  std::string shown(text);
  std::replace_if(shown.begin(), shown.end(), is_control, '?');
  return shown;
}

std::string kivo_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (is_control(c)) {
          char hex[5];
          (void)snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out;
}

bool kivo_name_is_safe(const char *what, const char *name) {
  if (name != nullptr) {
    const std::string_view n(name);
    if (!n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
        n.size() <= 255) {
      return true;
    }
  }
  // The cut to 255 bytes bounds the log line however long the refused name is.
  const std::string shown =
      name != nullptr ? kivo_shown(std::string_view(name).substr(0, 255)) : "(null)";
  KLOG_ERROR("refusing unsafe %s name: \"%s\"", what, shown.c_str());
  return false;
}

namespace {

// Whether kivo_open_beneath asks the kernel first; cleared for good when it lacks openat2.
std::atomic<bool> openat2_usable{true};

constexpr int max_links = 40;  // the kernel's own limit

// Components of NAME without empty and "." ones, in order.
void push_components(std::string_view name, std::vector<std::string> &out) {
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
    if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
  }
}

kivo::unique_fd failed(int error) {
  errno = error;
  return kivo::unique_fd();
}

// The walk kivo_open_beneath falls back on: one component at a time from the descriptor of the
// directory before it, never following a link the kernel would; links are read and their
// targets walked the same way. The directories passed through are held, so ".." goes back to
// the one the walk came from, wherever it has been moved meanwhile.
kivo::unique_fd walk_beneath(const kivo_root &root, std::string_view name, int flags, mode_t mode) {
  std::vector<std::string> todo;  // components still to walk, the next one last
  push_components(name, todo);
  std::reverse(todo.begin(), todo.end());
  std::vector<kivo::unique_fd> passed;  // the directories below the root walked into
  int links = 0;
  const auto here = [&] { return passed.empty() ? root.fd.get() : passed.back().get(); };
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == "..") {
      if (!passed.empty()) {
        passed.pop_back();
      } else if (root.real != "/") {
        return failed(EXDEV);
      }
      continue;
    }
    const bool last = todo.empty();
    kivo::unique_fd at(openat(here(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (at && fstat(at.get(), &st) != 0) {
      return kivo::unique_fd();
    }
    if (!at || !S_ISLNK(st.st_mode) || (last && (flags & O_NOFOLLOW) != 0)) {
      if (last) {
        // The open itself never follows a link: one swapped in since is met as ELOOP.
        return kivo::unique_fd(openat(here(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
      }
      if (!at) {
        return kivo::unique_fd();
      }
      if (!S_ISDIR(st.st_mode)) {
        return failed(ENOTDIR);
      }
      passed.push_back(std::move(at));
      continue;
    }
    struct statfs fs {};
    if (++links > max_links || fstatfs(here(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC) {
      return failed(ELOOP);
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlinkat(at.get(), "", target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      return failed(n < 0 ? errno : ENAMETOOLONG);
    }
    target.resize(static_cast<size_t>(n));
    if (target.starts_with('/')) {
      const std::string_view t(target);
      if (root.real != "/" && !(t.starts_with(root.real) &&
                                (t.size() == root.real.size() || t[root.real.size()] == '/'))) {
        return failed(EXDEV);
      }
      passed.clear();
      target.erase(0, root.real == "/" ? 1 : root.real.size());
    }
    std::vector<std::string> more;
    push_components(target, more);
    todo.insert(todo.end(), std::make_move_iterator(more.rbegin()),
                std::make_move_iterator(more.rend()));
  }
  // NAME (or what its links led to) is the root or a directory the walk holds.
  return kivo::unique_fd(openat(here(), ".", flags | O_CLOEXEC, mode));
}

}  // namespace

kivo_root kivo_root_open(const std::string &base) {
  const char *path = base.empty() ? "/" : base.c_str();
  kivo_root root;
  root.fd = kivo::unique_fd(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.fd) {
    kivo::c_handle<char, free> real(realpath(path, nullptr));
    if (!real) {
      root.fd.reset();
      return root;
    }
    root.real = real.get();
  }
  return root;
}

void kivo_beneath_use_openat2(bool use) { openat2_usable = use; }

kivo::unique_fd kivo_open_beneath(const kivo_root &root, std::string_view name, int flags,
                                  mode_t mode) {
  if (!root) {
    return failed(EBADF);
  }
  while (name.starts_with('/')) {
    name.remove_prefix(1);
  }
  const std::string path = name.empty() ? std::string(".") : std::string(name);
  if (openat2_usable) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // O_TMPFILE holds O_DIRECTORY's bit: only all of it asks for a mode.
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_NO_MAGICLINKS | (root.real == "/" ? RESOLVE_IN_ROOT : RESOLVE_BENEATH);
    // EAGAIN: a rename elsewhere raced the kernel's check of "..": asked again, then walked.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const long fd = syscall(SYS_openat2, root.fd.get(), path.c_str(), &how, sizeof how);
      if (fd >= 0) {
        return kivo::unique_fd(static_cast<int>(fd));
      }
      if (errno != EAGAIN) {
        break;
      }
    }
    if (errno == ENOSYS) {
      openat2_usable = false;
    } else if (errno != EXDEV && errno != EAGAIN) {
      return kivo::unique_fd();
    }
    // EXDEV: an absolute link, which may still name a place inside by its full path.
  }
  return walk_beneath(root, path, flags, mode);
}

kivo::unique_fd kivo_dir_beneath(const kivo_root &root, std::string_view name, bool create,
                                 mode_t mode) {
  kivo::unique_fd fd = kivo_open_beneath(root, name, O_PATH | O_DIRECTORY);
  if (fd || !create || (errno != ENOENT && errno != ENOTDIR)) {
    return fd;
  }
  while (name.ends_with('/')) {
    name.remove_suffix(1);
  }
  const size_t slash = name.rfind('/');
  const std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  if (base.empty() || base == "." || base == "..") {
    return failed(ENOENT);
  }
  const kivo::unique_fd parent = kivo_dir_beneath(
      root, slash == std::string_view::npos ? std::string_view() : name.substr(0, slash), true,
      mode);
  if (!parent) {
    return kivo::unique_fd();
  }
  struct stat st {};
  if (fstatat(parent.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    // A link stays where the node put it: one that leads to no directory fails the walk.
    if (S_ISLNK(st.st_mode)) {
      const kivo::unique_fd through = kivo_open_beneath(root, name, O_PATH);
      return failed(through ? ENOTDIR : errno);
    }
    if (unlinkat(parent.get(), base.c_str(), 0) != 0 && errno != ENOENT) {
      return kivo::unique_fd();
    }
  }
  if (mkdirat(parent.get(), base.c_str(), mode) != 0 && errno != EEXIST) {
    return kivo::unique_fd();
  }
  return kivo_open_beneath(root, name, O_PATH | O_DIRECTORY);
}

namespace {

// The directory part of NAME (leading and trailing "/" dropped), its last component in BASE.
std::string_view split_name(std::string_view name, std::string &base) {
  while (name.starts_with('/')) {
    name.remove_prefix(1);
  }
  while (name.ends_with('/')) {
    name.remove_suffix(1);
  }
  const size_t slash = name.rfind('/');
  base.assign(slash == std::string_view::npos ? name : name.substr(slash + 1));
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

}  // namespace

kivo::unique_fd kivo_parent_beneath(const kivo_root &root, std::string_view name, std::string &base,
                                    bool create) {
  return kivo_dir_beneath(root, split_name(name, base), create);
}

int kivo_parent_cache::parent(std::string_view name, std::string &base) {
  const std::string_view dir = split_name(name, base);
  if (!fd_ || dir != dir_) {
    fd_ = kivo_dir_beneath(root_, dir, create_, mode_);
    if (!fd_) {
      dir_.clear();
      return -1;
    }
    dir_.assign(dir);
  }
  return fd_.get();
}

void kivo_parent_cache::forget() noexcept {
  fd_.reset();
  dir_.clear();
}

namespace {

// Copies the open file IN (its status ST) to BASE in the directory PARENT: a new file of a name
// of its own, renamed over BASE once whole. 0, or -1 with errno set (nothing left behind).
int copy_file_at(int in, const struct stat &st, int parent, const std::string &base) {
  std::string temp;
  kivo::unique_fd out;
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temp = ".kivo-copy." + std::to_string(getpid()) + "." + std::to_string(temp_counter++);
    out = kivo::unique_fd(
        openat(parent, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) {
      return -1;
    }
  }
  if (!out) {
    return -1;
  }
  off_t offset = 0;
  bool ok = true;
  while (ok && offset < st.st_size) {
    const ssize_t sent = sendfile(out.get(), in, &offset, static_cast<size_t>(st.st_size - offset));
    if (sent == 0) {
      break;  // the source shrank while it was copied
    }
    ok = sent > 0 || errno == EINTR;
  }
  // Owner before mode: a change of owner clears the set-user and set-group bits.
  ok = ok && (fchown(out.get(), st.st_uid, st.st_gid) == 0 || errno == EPERM);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && fchmod(out.get(), st.st_mode & 07777) == 0 && futimens(out.get(), times) == 0;
  ok = ok && close(out.release()) == 0 && renameat(parent, temp.c_str(), parent, base.c_str()) == 0;
  if (!ok) {
    const int saved = errno;
    unlinkat(parent, temp.c_str(), 0);
    errno = saved;
    return -1;
  }
  return 0;
}

int copy_beneath(const std::string &src, const kivo_root &root, const std::string &name) {
  const std::string shown_name = (root.real == "/" ? "" : root.real) + "/" + name;
  kivo::unique_fd in(open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!in || fstat(in.get(), &st) != 0) {
    KLOG_ERROR("cannot copy %s: %s", kivo_escaped(src).c_str(), strerror(errno));
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::string base;
    kivo_parent_cache parents(root, true);
    const int parent = parents.parent(name, base);
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
    }
    if (!S_ISREG(st.st_mode) || parent < 0 || base.empty() ||
        copy_file_at(in.get(), st, parent, base) != 0) {
      KLOG_ERROR("cannot copy %s to %s: %s", kivo_escaped(src).c_str(),
                 kivo_escaped(shown_name).c_str(), strerror(errno));
      return -1;
    }
    KLOG_DEBUG("File copied successfully from %s to %s", src.c_str(), shown_name.c_str());
    return 0;
  }
  if (!kivo_dir_beneath(root, name, true)) {
    KLOG_ERROR("cannot create directory %s: %s", kivo_escaped(shown_name).c_str(), strerror(errno));
    return -1;
  }
  kivo::c_handle<DIR, closedir> d(fdopendir(in.get()));
  if (!d) {
    KLOG_ERROR("cannot copy %s: %s", kivo_escaped(src).c_str(), strerror(errno));
    return -1;
  }
  (void)in.release();
  while (const dirent *entry = readdir(d.get())) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
        copy_beneath(src + "/" + entry->d_name, root, name + "/" + entry->d_name) != 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

int kivo_copy_beneath(const char *src, const kivo_root &root, std::string_view name) {
  while (name.starts_with('/')) {
    name.remove_prefix(1);
  }
  if (src == nullptr || !root || name.empty()) {
    errno = EINVAL;
    return -1;
  }
  return copy_beneath(src, root, std::string(name));
}

std::optional<std::string> kivo_file_read(const std::string &path) {
  const kivo::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::string text;
  try {
    struct stat st {};
    if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
      text.reserve(static_cast<size_t>(st.st_size));
    }
    char chunk[65536];
    for (;;) {
      const ssize_t n = read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return std::nullopt;
      }
      if (n == 0) {
        return text;
      }
      text.append(chunk, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return std::nullopt;
  }
}

int kivo_file_system_sync(const std::string &dir) {
  const kivo::unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return -1;
  }
  return syncfs(fd.get()) == 0 ? 0 : -1;
}
