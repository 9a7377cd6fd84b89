#include "kivo_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "kivo_common.h"
#include "kivo_handle.h"

namespace {

// Held until the process ends; main thread only.
kivo::unique_fd instance_lock_fd;

std::string lock_path(const std::string &config_dir) {
  return config_dir + "/" + KIVO_INSTANCE_LOCK_FILE;
}

// The pid written in the lock file FD; 0 when there is none.
pid_t read_pid(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) {
    return 0;
  }
  char *end = nullptr;
  const long pid = strtol(text, &end, 10);
  return pid > 0 && end != text ? static_cast<pid_t>(pid) : 0;
}

bool would_block(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

}  // namespace

int kivo_instance_lock_take(const std::string &config_dir, pid_t &holder) {
  holder = 0;
  kivo_mkdir_recursive(config_dir.c_str(), 0755);
  kivo::unique_fd fd(
      open(lock_path(config_dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) {
    return -1;
  }
  // flock, not fcntl locks: those are dropped when any descriptor of the file in this process is
  // closed (the status command's, a library's), and are not seen across open file descriptions.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (!would_block(errno)) {
      return -1;
    }
    holder = read_pid(fd.get());
    return 1;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // The lock is what counts; a pid that cannot be written only leaves the operator without it.
  const bool written = ftruncate(fd.get(), 0) == 0 && pwrite(fd.get(), pid.data(), pid.size(), 0) ==
                                                          static_cast<ssize_t>(pid.size());
  (void)written;
  instance_lock_fd = std::move(fd);
  return 0;
}

std::optional<pid_t> kivo_instance_lock_holder(const std::string &config_dir) {
  kivo::unique_fd fd(open(lock_path(config_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    return std::nullopt;
  }
  if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    return std::nullopt;  // released with the descriptor
  }
  if (!would_block(errno)) {
    return std::nullopt;
  }
  return read_pid(fd.get());
}
