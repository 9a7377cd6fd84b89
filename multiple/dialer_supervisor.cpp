#include "dialer_supervisor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "dialer_system.h"
#include "dialer_worker.h"

namespace kivo::multiple {

int dialer_supervisor(int argc, char **argv) {
  dialer_log_open("debug.log");
  // Root and the options are checked here once rather than in every worker, so the usage text,
  // "100" or the permission line are printed once and do not repeat with each new worker.
  if (seteuid(0) != 0 || geteuid() != 0) {
    std::printf("permission !!!!\n");
    return 0;
  }
  dialer_options opts;
  if (dialer_parse_options(argc, argv, opts) != 0) {
    return 0;
  }
  for (;;) {
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
      std::printf("fork error.......\r\n");
      return 1;
    }
    if (pid == 0) {
      std::exit(dialer_worker(opts));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    std::printf("l_status = %d.......\r\n", status);
    (void)std::fflush(stdout);
  }
}

}  // namespace kivo::multiple
