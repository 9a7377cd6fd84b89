#include "kivo_signal.h"

#include <signal.h>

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
