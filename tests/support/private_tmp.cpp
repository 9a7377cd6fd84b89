#include "private_tmp.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo::test {

namespace {

// The slash test keeps "/tmp/ab" from counting as inside "/tmp/a".
bool under(const std::string &path, const std::string &dir) {
  return path == dir || (path.rfind(dir, 0) == 0 && path[dir.size()] == '/');
}

// "/proc/self/fd/N" into OUT without allocating.
void fd_path(int fd, char (&out)[32]) {
  strcpy(out, "/proc/self/fd/");
  char digits[12];
  int n = 0;
  // Testing n == 0 gives descriptor 0 its one digit. Digits come out last first, so 12 is stored
  // as '2', '1' and copied backwards below.
  for (int v = fd; n == 0 || v > 0; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
  }
  size_t at = strlen(out);
  while (n > 0) {
    out[at++] = digits[--n];
  }
  out[at] = '\0';
}

}  // namespace

PrivateTmp::PrivateTmp(const std::string &keep) {
  std::vector<std::string> wanted;
  for (const std::string &dir :
       {keep, std::string(KIVO_SOURCE_DIR), std::string(KIVO_BINARY_DIR)}) {
    if (dir.rfind("/tmp/", 0) == 0) {
      wanted.push_back(dir);
    }
  }
  for (const std::string &dir : wanted) {
    bool covered = false;
    for (const std::string &other : wanted) {
      covered = covered || (other != dir && under(dir, other));
    }
    bool seen = false;
    for (const std::string &k : keep_) {
      seen = seen || k == dir;
    }
    // A directory inside another kept one comes back with its parent's bind, and a repeat needs
    // only one bind. At most three remain, which fits fds in enter().
    if (covered || seen) {
      continue;
    }
    keep_.push_back(dir);
    // Position 5 is just past "/tmp/": "/tmp/a/b" yields "/tmp/a" here and then itself below, the
    // order mkdir needs.
    for (size_t pos = dir.find('/', 5); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
      made_dirs_.push_back(dir.substr(0, pos));
    }
    made_dirs_.push_back(dir);
  }
}

int PrivateTmp::enter() const {
  // Private propagation keeps the mounts made below from spreading to the host's namespace.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return -1;
  }
  // Opened inside the new namespace (a mount of another namespace cannot be bound here), before
  // the tmpfs covers them.
  int fds[3] = {-1, -1, -1};
  for (size_t i = 0; i < keep_.size(); ++i) {
    if ((fds[i] = open(keep_[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) {
      return -1;
    }
  }
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    return -1;
  }
  for (const std::string &d : made_dirs_) {
    // Two kept directories may share a parent, so one that exists already is fine.
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
      return -1;
    }
  }
  int rc = 0;
  for (size_t i = 0; i < keep_.size(); ++i) {
    char source[32];
    fd_path(fds[i], source);
    if (mount(source, keep_[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      rc = -1;
    }
    close(fds[i]);
  }
  return rc;
}

bool PrivateTmp::available() {
  if (geteuid() != 0) {
    return false;
  }
  PrivateTmp probe("/");
  pid_t pid = fork();
  if (pid == 0) {
    _exit(probe.enter() == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

JoinNamespace::JoinNamespace(pid_t pid, bool as_nobody)
    : ns_path_("/proc/" + std::to_string(pid) + "/ns/mnt"), as_nobody_(as_nobody) {}

int JoinNamespace::enter() const {
  int fd = open(ns_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  // A mount namespace is joined only by a process with a file system context of its own; the
  // thread sanitizer's runtime may already share it with a helper thread in the child.
  int rc = unshare(CLONE_FS) == 0 ? setns(fd, CLONE_NEWNS) : -1;
  close(fd);
  if (rc != 0) {
    return -1;
  }
  // Groups go first: after setuid the process no longer has the privilege to change them.
  if (as_nobody_ && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    return -1;
  }
  return 0;
}

SmallTmpfs::SmallTmpfs(const std::string &path, const std::string &size) : path_(path) {
  // One namespace per thread is enough: later mounts go into the same one.
  static thread_local bool own_namespace = false;
  if (!own_namespace) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return;
    }
    own_namespace = true;
  }
  const std::string options = "size=" + size + ",mode=0755";
  mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
  if (mounted_) {
    umount2(path_.c_str(), MNT_DETACH);
  }
}

std::string inside(pid_t pid, const std::string &path) {
  return "/proc/" + std::to_string(pid) + "/root" + path;
}

}  // namespace kivo::test
