#include "private_tmp.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace kivo::test {

PrivateTmp::PrivateTmp(const std::string &keep) {
  if (keep.rfind("/tmp/", 0) != 0) {
    return;
  }
  keep_ = keep;
  for (size_t pos = keep.find('/', 5); pos != std::string::npos; pos = keep.find('/', pos + 1)) {
    made_dirs_.push_back(keep.substr(0, pos));
  }
  made_dirs_.push_back(keep);
}

int PrivateTmp::enter() const {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return -1;
  }
  // Opened inside the new namespace (a mount of another namespace cannot be bound here), before
  // the tmpfs covers it.
  int keep_fd = -1;
  if (!keep_.empty() && (keep_fd = open(keep_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) {
    return -1;
  }
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    return -1;
  }
  if (keep_.empty()) {
    return 0;
  }
  for (const std::string &d : made_dirs_) {
    if (mkdir(d.c_str(), 0700) != 0) {
      return -1;
    }
  }
  // "/proc/self/fd/N" without allocating.
  char source[32] = "/proc/self/fd/";
  char digits[12];
  int n = 0;
  for (int v = keep_fd; n == 0 || v > 0; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
  }
  size_t at = strlen(source);
  while (n > 0) {
    source[at++] = digits[--n];
  }
  source[at] = '\0';
  int rc = mount(source, keep_.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
  close(keep_fd);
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
  if (as_nobody_ && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    return -1;
  }
  return 0;
}

std::string inside(pid_t pid, const std::string &path) {
  return "/proc/" + std::to_string(pid) + "/root" + path;
}

}  // namespace kivo::test
