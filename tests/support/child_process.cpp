/*
 * Starts a program with fork and execv, its output redirected to two files, and follows it by
 * polling waitpid. The collected wait status is kept in status_, and wait(), running(), signal()
 * and the destructor look there first, because the pid of a reaped child can be given to another
 * process. The free functions poll a condition or a file up to a deadline, decode wait statuses
 * and read the caught-signal mask of a process from /proc.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "test_support.h"

namespace kivo::test {

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &output_dir,
                           const std::function<int()> &pre_exec, const std::string &prefix)
    : stdout_path_(output_dir + "/" + prefix + "stdout"),
      stderr_path_(output_dir + "/" + prefix + "stderr") {
  // Built before fork(), so the child needs no allocation for it. The pointers refer to the
  // strings of argv, which outlive the exec.
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  // O_CLOEXEC closes these descriptors at exec, while the copies dup2 makes on 0, 1 and 2 lack the
  // flag and stay open.
  int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(127);
    }
    if (pre_exec && pre_exec() != 0) {
      _exit(127);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  for (int fd : {out, err, in}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ChildProcess::signal(int sig) const { return pid_ > 0 && !status_ && kill(pid_, sig) == 0; }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) {
    return status_;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The status is polled before the deadline is checked, so a zero timeout still collects a child
  // that has already ended.
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::running() {
  if (status_ || pid_ <= 0) {
    return false;
  }
  int status = 0;
  // This reaps a child that has ended, so its status is stored for a later wait().
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::string ChildProcess::stdout_text() const { return read_file(stdout_path_); }
std::string ChildProcess::stderr_text() const { return read_file(stderr_path_); }

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // One last try, for a condition that came true during the final sleep.
      return pred();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool wait_for_text(const std::string &path, const std::string &needle,
                   std::chrono::milliseconds timeout) {
  return wait_until([&] { return read_file(path).find(needle) != std::string::npos; }, timeout);
}

size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  // The search resumes after each match, so matches do not overlap: "aa" in "aaaa" counts 2.
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int term_signal(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

}  // namespace kivo::test

namespace kivo::test {

bool catches_signal(pid_t pid, int sig) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t pos = status.find("SigCgt:");
  if (pos == std::string::npos) {
    return false;
  }
  // 7 skips "SigCgt:". Signal N is bit N-1 of the hexadecimal mask, so SIGTERM (15) is bit 14,
  // 0x4000.
  unsigned long long mask = std::stoull(status.substr(pos + 7), nullptr, 16);
  return (mask >> (sig - 1)) & 1ULL;
}

}  // namespace kivo::test
