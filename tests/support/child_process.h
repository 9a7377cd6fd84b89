// Whole programs as child processes in tests: start one with its output captured in files, wait
// for it or for what it writes with a deadline, and never leave it running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

/// A started child process. Its standard output and standard error go to files (stdout_path(),
/// stderr_path()), its standard input is /dev/null. The destructor kills (SIGKILL) and reaps a
/// child that is still running, so a failing test leaves nothing behind.
class ChildProcess {
 public:
  /// Runs ARGV[0] (a path) with ARGV. OUTPUT_DIR receives "stdout" and "stderr" files (names
  /// prefixed with PREFIX). PRE_EXEC, when given, runs in the child between fork and exec: use
  /// only async-signal-safe calls there (raw system calls: unshare, mount, open, write); a
  /// non-zero result makes the child exit with status 127 before exec.
  ChildProcess(const std::vector<std::string> &argv, const std::string &output_dir,
               const std::function<int()> &pre_exec = nullptr, const std::string &prefix = "");
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool started() const { return pid_ > 0; }
  /// Whether wait() or running() has collected the child's status.
  [[nodiscard]] bool reaped() const { return status_.has_value(); }
  /// Sends SIG; false when the child has already been reaped.
  bool signal(int sig) const;
  /// Waits up to TIMEOUT for the child to end; its wait status (as waitpid gives it) or none on
  /// time-out. Once reaped, later calls return the same status.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  /// Whether the child is still running (not yet reaped and not a zombie).
  [[nodiscard]] bool running();

  [[nodiscard]] const std::string &stdout_path() const { return stdout_path_; }
  [[nodiscard]] const std::string &stderr_path() const { return stderr_path_; }
  [[nodiscard]] std::string stdout_text() const;
  [[nodiscard]] std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
};

/// Polls PRED every 20 ms until it is true or TIMEOUT has passed; its last result.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

/// Waits until the file at PATH contains NEEDLE; false after TIMEOUT.
bool wait_for_text(const std::string &path, const std::string &needle,
                   std::chrono::milliseconds timeout);

/// Number of occurrences of NEEDLE in TEXT.
size_t count_of(const std::string &text, const std::string &needle);

/// Exit status when STATUS (a wait status) is a normal exit, else -1; the signal number when it
/// is a signal death, else 0.
int exit_code(int status);
int term_signal(int status);

}  // namespace kivo::test

namespace kivo::test {

/// Whether process PID has a handler installed for SIG (its SigCgt mask in /proc). Lets a test
/// wait until a daemon is ready to handle a signal before sending it.
bool catches_signal(pid_t pid, int sig);

}  // namespace kivo::test
