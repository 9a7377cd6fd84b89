// Stands in for pppd in the tests: appends "<pid> <command line>" to the file named by
// KIVO_PPPD_RECORD, detaches like the real one (the caller's command returns at once) and stays
// running with its command line until killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
  int ready[2];
  if (pipe(ready) != 0) {
    return 1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    return 1;
  }
  if (pid > 0) {
    // Return only once the daemon has recorded itself.
    close(ready[1]);
    char c = 0;
    while (read(ready[0], &c, 1) > 0) {
    }
    // No exit handlers: a sanitizer's leak check at exit cannot stop the world inside the test's
    // PID namespace and would hold the caller's command.
    _exit(0);
  }
  close(ready[0]);
  setsid();
  if (const char *record = std::getenv("KIVO_PPPD_RECORD")) {
    std::string line = std::to_string(getpid());
    for (int i = 0; i < argc; ++i) {
      line += std::string(" ") + argv[i];
    }
    line += "\n";
    const int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (write(fd, line.data(), line.size()) < 0) {
        std::perror("write");
      }
      close(fd);
    }
  }
  const int null = open("/dev/null", O_RDWR);
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  close(ready[1]);
  for (;;) {
    pause();
  }
}
