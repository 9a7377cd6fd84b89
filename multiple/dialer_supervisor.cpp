#include "dialer_supervisor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "dialer_system.h"
#include "dialer_worker.h"

namespace kivo::multiple {

namespace {

// Written by the supervisor's only thread and its signal handler.
volatile sig_atomic_t g_worker_pid = 0;  // the running worker, 0 between workers
volatile sig_atomic_t g_stop = 0;        // SIGTERM or SIGINT arrived

// SIGINT is followed by SIGTERM: a worker waiting for a shell command ignores SIGINT meanwhile
// (system()), and the stop must not be lost. Pending together, SIGINT is delivered first.
void pass_on(int sig) {
  g_stop = 1;
  const auto worker = static_cast<pid_t>(g_worker_pid);
  if (worker > 0) {
    (void)kill(worker, sig);
    if (sig != SIGTERM) {
      (void)kill(worker, SIGTERM);
    }
  }
}

// Without SA_RESTART, so that the wait for the worker returns to look at the stop mark.
void set_stop_handlers(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGTERM, &sa, nullptr);
  (void)sigaction(SIGINT, &sa, nullptr);
}

// SIGHUP (logrotate's sign): the log is reopened at its next line or flush, and a worker does the
// same with its own stream.
void reopen_log(int /*sig*/) {
  dialer_log_request_reopen();
  const auto worker = static_cast<pid_t>(g_worker_pid);
  if (worker > 0) {
    (void)kill(worker, SIGHUP);
  }
}

void set_reopen_handler(bool restart) {
  struct sigaction sa {};
  sa.sa_handler = reopen_log;
  sa.sa_flags = restart ? SA_RESTART : 0;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGHUP, &sa, nullptr);
}

// In a new worker: default dispositions, and the worker ends with its supervisor.
void become_worker(pid_t supervisor, const sigset_t &old_mask) {
  set_stop_handlers(SIG_DFL);
  // The worker has no worker of its own to pass SIGHUP on to; its shell commands are restarted.
  g_worker_pid = 0;
  set_reopen_handler(true);
  (void)sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != supervisor) {
    std::_Exit(0);
  }
}

}  // namespace

int dialer_supervisor(int argc, char **argv) {
  // Root and the options are checked here once rather than in every worker, so the usage text,
  // "100" or the permission line are printed once and do not repeat with each new worker. The log
  // is opened (emptied) only after them: -v, -h, a refused option or a refused start leave it.
  if (seteuid(0) != 0 || geteuid() != 0) {
    std::printf("permission !!!!\n");
    return 0;
  }
  dialer_options opts;
  if (dialer_parse_options(argc, argv, opts) != 0) {
    return 0;
  }
  dialer_log_open("debug.log");
  set_stop_handlers(pass_on);
  set_reopen_handler(false);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  const pid_t self = getpid();
  while (g_stop == 0) {
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    // Blocked across the fork, so that a stop arriving meanwhile reaches the new worker.
    sigset_t old_mask;
    (void)sigprocmask(SIG_BLOCK, &stop_signals, &old_mask);
    const pid_t pid = fork();
    if (pid == 0) {
      become_worker(self, old_mask);
      std::exit(dialer_worker(opts));
    }
    if (pid > 0) {
      g_worker_pid = pid;
    }
    (void)sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (pid < 0) {
      std::printf("fork error.......\r\n");
      return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
      dialer_log_flush();  // reopens the log after a SIGHUP
    }
    g_worker_pid = 0;
    std::printf("l_status = %d.......\r\n", status);
    (void)std::fflush(stdout);
  }
  return 0;
}

}  // namespace kivo::multiple
