// The built kivo_updater daemon as a child process in whole-program tests: one place for its
// path, the deadlines, start (optionally in a private /tmp), readiness, stop with its exit status
// and the check of its console for sanitizer reports.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "private_tmp.h"
#include "test_support.h"

namespace kivo::test {

/// Path of the built daemon.
extern const std::string kUpdaterProgram;
/// Deadline for anything a daemon is waited for. Generous: sanitizer builds are slow, and whole-
/// program tests run with more jobs than cores.
inline constexpr std::chrono::seconds kDaemonDeadline{90};

/// The first line of a sanitizer report (AddressSanitizer, LeakSanitizer, ThreadSanitizer,
/// UndefinedBehaviorSanitizer) in TEXT; "" when there is none.
std::string sanitizer_report(const std::string &text);

/// One run of the daemon (or of its client) with its output in files.
class UpdaterProcess {
 public:
  /// Runs kUpdaterProgram with ARGS; "stdout" and "stderr" (with PREFIX) go to OUT_DIR. With
  /// PRIVATE_TMP_KEEP (a directory) the process gets a /tmp of its own with that directory bound
  /// back (see PrivateTmp). PRE_EXEC (raw system calls only) runs in the child just before exec,
  /// inside the private /tmp when there is one.
  void start(const std::vector<std::string> &args, const std::string &out_dir,
             const std::function<int()> &pre_exec = nullptr,
             const std::string &private_tmp_keep = "", const std::string &prefix = "");
  /// Waits until the loop's SIGINT and SIGTERM watchers are in place.
  void wait_ready();
  /// Debug mode: waits for "Event loop start!" on the console, then as wait_ready().
  void wait_debug_ready();
  /// Sends SIG and expects exit status 0 within DEADLINE and no sanitizer report.
  void stop(int sig = SIGTERM, std::chrono::milliseconds deadline = kDaemonDeadline);
  /// Waits for the end (no signal sent); the wait status, or none on time-out (with a failure).
  std::optional<int> wait();
  /// Fails the current test when the console holds a sanitizer report.
  void expect_no_sanitizer_report() const;

  [[nodiscard]] bool started() const { return child_ && child_->started(); }
  /// Started and not yet reaped (possibly a zombie that stop() will reap).
  [[nodiscard]] bool unreaped() const { return started() && !child_->reaped(); }
  ChildProcess *operator->() const { return child_.get(); }

 private:
  std::unique_ptr<PrivateTmp> private_tmp_;
  std::unique_ptr<ChildProcess> child_;
};

/// How a run of the command client ended: its exit status (-2 when it did not end in time) and its
/// output.
struct client_result {
  int status = -2;
  std::string out;
  std::string err;
};

/// Runs kUpdaterProgram with ARGS to its end (see UpdaterProcess::start for the rest), checking its
/// console for sanitizer reports; its exit status and output.
client_result run_updater(const std::vector<std::string> &args, const std::string &out_dir,
                          const std::function<int()> &pre_exec, const std::string &prefix);

/// Test fixture: a temporary directory with the install root dir/"root" and the output directory
/// dir/"out" (both made empty), and one daemon that TearDown stops (SIGTERM, exit 0) unless the
/// test reaped it; the sanitizer check runs in every case.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  [[nodiscard]] std::string root() const { return dir / "root"; }
  [[nodiscard]] std::string out() const { return dir / "out"; }
  /// The configuration directory under root(), or REL inside it.
  [[nodiscard]] std::string conf(const std::string &rel = "") const;
  /// The daemon's log file.
  [[nodiscard]] std::string log() const { return read_file(conf("kivo_updater.log")); }

  /// Starts the daemon with ARGS (the program path is added); see UpdaterProcess::start.
  void start(const std::vector<std::string> &args, const std::function<int()> &pre_exec = nullptr,
             bool private_tmp = false) {
    daemon.start(args, out(), pre_exec, private_tmp ? dir.path() : "");
  }
  /// Runs the client with ARGS in the mount namespace of the daemon (as nobody when asked) to its
  /// end, checking its console for sanitizer reports. Any thread may call it.
  client_result client(const std::vector<std::string> &args, bool as_nobody = false);

  TempDir dir;
  UpdaterProcess daemon;

 private:
  std::atomic<int> clients_{0};
};

}  // namespace kivo::test
