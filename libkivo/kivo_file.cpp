/*
 * Replaces state files through a temporary file and a rename, and tests paths and names before
 * they reach the file system or a log line. kivo_file_replace_json turns JSON into text and hands
 * it to kivo_file_replace, which gets its file from create_temp, fills it with write_all and
 * renames it over the target. kivo_file_remove_stale finds leftovers by the ".tmp." pattern that
 * create_temp builds, so the two must change together. Threads share one piece of state, the
 * counter behind the temporary names.
 */
#include "kivo_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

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
          // Room for the backslash, "x", two digits and the NUL, as in "\x1b".
          char hex[5];
          snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out;
}

bool kivo_path_stays_inside(const std::string &base, std::string_view name) {
  using free_ptr = kivo::c_handle<char, free>;
  std::string path = base;
  std::string root;  // BASE resolved, once a link is met
  while (name.ends_with('/')) {
    name.remove_suffix(1);  // "dir/" ends at "dir"
  }
  while (!name.empty()) {
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos) {
      break;  // the last component: not a step on the way
    }
    const std::string_view part = name.substr(0, slash);
    name.remove_prefix(slash + 1);
    if (part.empty() || part == ".") {
      continue;
    }
    path += '/';
    path += part;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      continue;
    }
    // BASE is resolved at the first link and kept for later ones, so a path without links costs no
    // realpath.
    if (root.empty()) {
      free_ptr resolved(realpath(base.empty() ? "/" : base.c_str(), nullptr));
      if (!resolved) {
        return false;
      }
      root = resolved.get();
    }
    free_ptr target(realpath(path.c_str(), nullptr));
    if (!target) {
      return false;
    }
    const std::string_view t(target.get());
    // The "/" after the prefix keeps "/srv/app2" from passing as inside "/srv/app". The index is
    // in range because t differs from root and starts with it, so it is longer.
    if (root != "/" && t != root && !(t.starts_with(root) && t[root.size()] == '/')) {
      return false;
    }
  }
  return true;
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
