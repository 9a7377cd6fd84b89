#include "kivo_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "kivo_handle.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;
using outcome = kivo_process_result::outcome;

constexpr int POLL_MS = 100;
// Stands for the wait status of a child that is no longer ours to wait for (reaped elsewhere, or
// SIGCHLD ignored): waitpid never reports it for a child that ended.
constexpr int LOST_STATUS = -1;

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct spawn_setup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ok = false;
  bool actions_ok = false;
  spawn_setup(const spawn_setup &) = delete;
  spawn_setup &operator=(const spawn_setup &) = delete;
  spawn_setup() {
    attr_ok = posix_spawnattr_init(&attr) == 0;
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
  }
  ~spawn_setup() {
    if (attr_ok) {
      posix_spawnattr_destroy(&attr);
    }
    if (actions_ok) {
      posix_spawn_file_actions_destroy(&actions);
    }
  }
  // 0 or an error number. OUTPUT_FD (not -1) becomes the child's standard output and error.
  int prepare(int output_fd) {
    if (!attr_ok || !actions_ok) {
      return ENOMEM;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int err = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (err == 0) {
      err = posix_spawnattr_setsigmask(&attr, &none);
    }
    if (err == 0) {
      // Ignored signals (the daemon ignores SIGPIPE) would stay ignored across the exec.
      err = posix_spawnattr_setsigdefault(&attr, &all);
    }
    if (err == 0) {
      err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (err == 0 && output_fd >= 0) {
      err = posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    }
    if (err == 0 && output_fd >= 0) {
      err = posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
    }
    if (err == 0) {
      err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    return err;
  }
};

std::vector<char *> c_strings(const std::vector<std::string> &texts) {
  std::vector<char *> out;
  out.reserve(texts.size() + 1);
  for (const std::string &t : texts) {
    out.push_back(const_cast<char *>(t.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

// The read end of a child's output pipe and the tail of what came through it.
class output_reader {
 public:
  output_reader(kivo::unique_fd fd, size_t limit) : fd_(std::move(fd)), limit_(limit) {}
  // The descriptor to poll, or -1 once the pipe is closed or there is none.
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Reads what is there now (the descriptor does not block); closes it at the end of the output.
  void drain() {
    char chunk[4096];
    while (fd_) {
      const ssize_t n = read(fd_.get(), chunk, sizeof chunk);
      if (n > 0) {
        tail_.append(chunk, static_cast<size_t>(n));
        if (tail_.size() > 2 * limit_) {
          tail_.erase(0, tail_.size() - limit_);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0 || errno != EAGAIN) {
        fd_.reset();
      }
      return;
    }
  }
  std::string take() {
    if (tail_.size() > limit_) {
      tail_.erase(0, tail_.size() - limit_);
    }
    return std::move(tail_);
  }

 private:
  kivo::unique_fd fd_;
  size_t limit_;
  std::string tail_;
};

// Waits for the child PID until DEADLINE (none: no limit) or until STOP says so, polling STOP at
// least every 100 ms. The wait status once the child ended, else none.
// OUTPUT, when given, is read meanwhile and drained once more when the child has ended.
std::optional<int> wait_child(pid_t pid, const kivo::unique_fd &pidfd,
                              std::optional<clock_type::time_point> deadline,
                              const std::function<bool()> &stop, output_reader *output) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (output != nullptr) {
        output->drain();
      }
      return status;
    }
    if (r < 0 && errno != EINTR) {
      return LOST_STATUS;
    }
    if (stop && stop()) {
      return std::nullopt;
    }
    int wait_ms = POLL_MS;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock_type::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
    }
    pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {output ? output->fd() : -1, POLLIN, 0}};
    if (!pidfd) {
      // Without a process descriptor (an old kernel) look again after a short pause.
      wait_ms = std::min(wait_ms, 10);
    }
    if (!pidfd && fds[1].fd < 0) {
      const timespec pause{0, long{wait_ms} * 1000 * 1000};
      nanosleep(&pause, nullptr);
    } else if (poll(fds, 2, wait_ms) > 0 && fds[1].revents != 0) {
      output->drain();
    }
  }
}

// Blocks until the child PID has ended; its wait status (LOST_STATUS when it cannot be had).
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return LOST_STATUS;
    }
  }
  return status;
}

// Ends the group of the child PID: SIGTERM, then SIGKILL after GRACE when the child or another
// member is still there. The child's wait status.
int end_group(pid_t pid, const kivo::unique_fd &pidfd, unsigned grace, output_reader *output) {
  kill(-pid, SIGTERM);
  const auto deadline = clock_type::now() + std::chrono::seconds(grace);
  std::optional<int> status = wait_child(pid, pidfd, deadline, {}, output);
  if (status) {
    // The child is gone; give what else runs in its group the rest of the grace.
    const auto group_gone = [pid] { return kill(-pid, 0) != 0 && errno == ESRCH; };
    while (!group_gone() && clock_type::now() < deadline) {
      const timespec pause{0, long{POLL_MS} * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  kill(-pid, SIGKILL);
  return status ? *status : reap(pid);
}

kivo_process_result describe(int status, outcome how) {
  if (status == LOST_STATUS) {
    return {outcome::lost, ECHILD, {}};
  }
  const int value = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
  if (how == outcome::exited && WIFSIGNALED(status)) {
    how = outcome::signaled;
  }
  return {how, value, {}};
}

}  // namespace

kivo_process_result kivo_process_run(const std::vector<std::string> &argv,
                                     const std::optional<std::vector<std::string>> &env,
                                     unsigned timeout_seconds,
                                     const std::function<bool()> &cancelled,
                                     unsigned kill_grace_seconds, size_t output_tail) {
  if (argv.empty()) {
    return {outcome::not_started, EINVAL, {}};
  }
  // Both ends close on exec; the child gets the write end as its descriptors 1 and 2 only.
  kivo::unique_fd read_end;
  kivo::unique_fd write_end;
  if (output_tail != 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return {outcome::not_started, errno, {}};
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    if (fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
      return {outcome::not_started, errno, {}};
    }
  }
  spawn_setup setup;
  if (int err = setup.prepare(write_end.get()); err != 0) {
    return {outcome::not_started, err, {}};
  }
  std::vector<char *> args = c_strings(argv);
  std::vector<char *> envp;
  if (env) {
    envp = c_strings(*env);
  }
  pid_t pid = -1;
  const int err = posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(),
                              env ? envp.data() : environ);
  if (err != 0) {
    return {outcome::not_started, err, {}};
  }
  write_end.reset();  // the pipe ends when the child (and what it started) closes its copies
  std::optional<output_reader> output;
  if (read_end) {
    output.emplace(std::move(read_end), output_tail);
  }
  output_reader *reader = output ? &*output : nullptr;
  // pidfd_open gives a close-on-exec descriptor that becomes readable when the child ends.
  kivo::unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  std::optional<clock_type::time_point> deadline;
  if (timeout_seconds != 0) {
    deadline = clock_type::now() + std::chrono::seconds(timeout_seconds);
  }
  bool was_cancelled = false;
  const std::function<bool()> stop = [&] {
    was_cancelled = cancelled && cancelled();
    return was_cancelled;
  };
  kivo_process_result result;
  if (std::optional<int> status = wait_child(pid, pidfd, deadline, stop, reader)) {
    result = describe(*status, outcome::exited);
  } else {
    const int ended = end_group(pid, pidfd, kill_grace_seconds, reader);
    result = describe(ended, was_cancelled ? outcome::cancelled : outcome::timed_out);
  }
  if (output) {
    result.output = output->take();
  }
  return result;
}
