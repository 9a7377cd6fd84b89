#include "kivo_instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

std::optional<kivo_socket_owner> kivo_instance_socket_owner(const char *socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(socket_path) >= sizeof addr.sun_path) {
    return std::nullopt;
  }
  strcpy(addr.sun_path, socket_path);
  kivo::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) {
    return std::nullopt;
  }
  fd.reset();
  return kivo_socket_owner{peer.pid, kivo_instance_config_dir_of(peer.pid)};
}

std::string kivo_instance_config_dir_of(pid_t pid) {
  // The daemon keeps its lock file open for its whole life: that names its directory.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  kivo::c_handle<DIR, closedir> dir(opendir(fds.c_str()));
  const std::string suffix = std::string("/") + KIVO_INSTANCE_LOCK_FILE;
  while (dir) {
    const dirent *e = readdir(dir.get());
    if (e == nullptr) {
      break;
    }
    char target[4096];
    const ssize_t n = readlinkat(dirfd(dir.get()), e->d_name, target, sizeof target - 1);
    if (n <= 0) {
      continue;
    }
    const std::string path(target, static_cast<size_t>(n));
    if (path.size() > suffix.size() && path.ends_with(suffix)) {
      return path.substr(0, path.size() - suffix.size());
    }
  }
  return "";
}
