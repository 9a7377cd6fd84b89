#include "kivo_signal.h"

#include <signal.h>

void kivo_set_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGABRT, &ignore, nullptr);
}
