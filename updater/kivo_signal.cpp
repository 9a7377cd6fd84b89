#include "kivo_signal.h"

#include <signal.h>

#include <cerrno>

#include "kivo_task_system.h"

namespace {

// The handlers found for SIGINT and SIGTERM by kivo_signal_chain_stop; written before the chained
// handler is installed, read by it only.
struct sigaction chained_int {};
struct sigaction chained_term {};

void stop_signal_handler(int signum, siginfo_t *info, void *context) {
  const int saved = errno;
  kivo_task_request_stop_from_signal();
  const struct sigaction &next = signum == SIGINT ? chained_int : chained_term;
  if ((next.sa_flags & SA_SIGINFO) != 0) {
    next.sa_sigaction(signum, info, context);
  } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN) {
    next.sa_handler(signum);
  }
  errno = saved;
}

}  // namespace

void kivo_set_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGABRT, &ignore, nullptr);
  // A control script's "kill -USR1 $PPID" must not end the daemon in the middle of a step.
  sigaction(SIGUSR1, &ignore, nullptr);
  sigaction(SIGUSR2, &ignore, nullptr);
}

void kivo_signal_chain_stop() {
  for (const int signum : {SIGINT, SIGTERM}) {
    struct sigaction &next = signum == SIGINT ? chained_int : chained_term;
    struct sigaction current {};
    if (sigaction(signum, nullptr, &current) != 0 || current.sa_sigaction == stop_signal_handler) {
      continue;
    }
    next = current;
    struct sigaction chained = current;
    chained.sa_sigaction = stop_signal_handler;
    chained.sa_flags |= SA_SIGINFO;
    sigaction(signum, &chained, nullptr);
  }
}
