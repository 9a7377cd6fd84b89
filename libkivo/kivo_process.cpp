#include "kivo_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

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
  // 0 or an error number.
  int prepare() {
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

// Waits for the child PID until DEADLINE (none: no limit) or until STOP says so, polling STOP at
// least every 100 ms. The wait status once the child ended, else none.
std::optional<int> wait_child(pid_t pid, const kivo::unique_fd &pidfd,
                              std::optional<clock_type::time_point> deadline,
                              const std::function<bool()> &stop) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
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
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      (void)poll(&p, 1, wait_ms);
    } else {
      // Without a process descriptor (an old kernel) look again after a short pause.
      const timespec pause{0, 10L * 1000 * 1000};
      nanosleep(&pause, nullptr);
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
int end_group(pid_t pid, const kivo::unique_fd &pidfd, unsigned grace) {
  kill(-pid, SIGTERM);
  const auto deadline = clock_type::now() + std::chrono::seconds(grace);
  std::optional<int> status = wait_child(pid, pidfd, deadline, {});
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
    return {outcome::lost, ECHILD};
  }
  const int value = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
  if (how == outcome::exited && WIFSIGNALED(status)) {
    how = outcome::signaled;
  }
  return {how, value};
}

}  // namespace

kivo_process_result kivo_process_run(const std::vector<std::string> &argv,
                                     const std::optional<std::vector<std::string>> &env,
                                     unsigned timeout_seconds,
                                     const std::function<bool()> &cancelled,
                                     unsigned kill_grace_seconds) {
  if (argv.empty()) {
    return {outcome::not_started, EINVAL};
  }
  spawn_setup setup;
  if (int err = setup.prepare(); err != 0) {
    return {outcome::not_started, err};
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
    return {outcome::not_started, err};
  }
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
  if (std::optional<int> status = wait_child(pid, pidfd, deadline, stop)) {
    return describe(*status, outcome::exited);
  }
  const int status = end_group(pid, pidfd, kill_grace_seconds);
  return describe(status, was_cancelled ? outcome::cancelled : outcome::timed_out);
}
