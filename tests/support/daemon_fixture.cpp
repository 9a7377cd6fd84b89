#include "daemon_fixture.h"

#include <gmock/gmock.h>

#include <filesystem>

namespace kivo::test {

const std::string kUpdaterProgram = KIVO_BINARY_DIR "/updater/kivo_updater";

std::string sanitizer_report(const std::string &text) {
  // The marks are tried in list order, so with several reports the result is the line of the first
  // mark found, not necessarily the earliest line.
  for (const char *mark :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
        "ERROR: ThreadSanitizer", "runtime error:"}) {
    size_t at = text.find(mark);
    if (at != std::string::npos) {
      size_t begin = text.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      // Without a final newline the length becomes very large, and substr() cuts it at the end of
      // the text.
      return text.substr(begin, text.find('\n', at) - begin);
    }
  }
  return "";
}

void UpdaterProcess::start(const std::vector<std::string> &args, const std::string &out_dir,
                           const std::function<int()> &pre_exec,
                           const std::string &private_tmp_keep, const std::string &prefix) {
  std::vector<std::string> argv{kUpdaterProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  std::function<int()> enter = pre_exec;
  // Every daemon gets a /tmp of its own, with the test's directory (OUT_DIR's parent) bound back:
  // the command socket lies at a fixed path there, and one daemon refuses to start beside another,
  // while the tests run side by side.
  std::string keep = private_tmp_keep;
  if (const std::string parent = std::filesystem::path(out_dir).parent_path().string();
      keep.empty() && parent.starts_with("/tmp/") && PrivateTmp::available()) {
    keep = parent;
  }
  if (!keep.empty()) {
    private_tmp_ = std::make_unique<PrivateTmp>(keep);
    const PrivateTmp *ns = private_tmp_.get();
    enter = [ns, pre_exec] { return ns->enter() != 0 ? 1 : (pre_exec ? pre_exec() : 0); };
  }
  child_ = std::make_unique<ChildProcess>(argv, out_dir, enter, prefix);
  ASSERT_TRUE(child_->started());
}

void UpdaterProcess::wait_ready() {
  ASSERT_TRUE(started());
  // Before its handler is installed, a SIGTERM would end the daemon by default action, and stop()
  // would see -1 instead of exit status 0.
  ASSERT_TRUE(wait_until(
      [&] {
        return catches_signal(child_->pid(), SIGTERM) && catches_signal(child_->pid(), SIGINT);
      },
      kDaemonDeadline))
      << "daemon never got ready; stderr:\n"
      << child_->stderr_text();
}

void UpdaterProcess::wait_debug_ready() {
  ASSERT_TRUE(started());
  ASSERT_TRUE(wait_for_text(child_->stderr_path(), "Event loop start!", kDaemonDeadline))
      << child_->stderr_text();
  wait_ready();
}

void UpdaterProcess::stop(int sig, std::chrono::milliseconds deadline) {
  ASSERT_TRUE(started());
  ASSERT_TRUE(child_->signal(sig)) << "daemon already reaped";
  auto status = child_->wait(deadline);
  ASSERT_TRUE(status) << "daemon did not stop within " << deadline.count() << " ms";
  EXPECT_EQ(exit_code(*status), 0) << "signal " << term_signal(*status) << "\n"
                                   << child_->stderr_text();
  expect_no_sanitizer_report();
}

std::optional<int> UpdaterProcess::wait() {
  if (!started()) {
    ADD_FAILURE() << "daemon not started";
    return std::nullopt;
  }
  auto status = child_->wait(kDaemonDeadline);
  EXPECT_TRUE(status) << "daemon did not end";
  return status;
}

void UpdaterProcess::expect_no_sanitizer_report() const {
  if (started()) {
    EXPECT_EQ(sanitizer_report(child_->stderr_text()), "") << child_->stderr_text();
  }
}

void DaemonTest::SetUp() {
  std::filesystem::create_directories(root());
  std::filesystem::create_directories(out());
}

void DaemonTest::TearDown() {
  if (daemon.unreaped()) {
    daemon.stop();
  } else {
    // Does nothing when the daemon was never started.
    daemon.expect_no_sanitizer_report();
  }
}

std::string DaemonTest::conf(const std::string &rel) const {
  return root() + "/etc/kivo/kivo_updater" + (rel.empty() ? "" : "/" + rel);
}

client_result DaemonTest::client(const std::vector<std::string> &args, bool as_nobody) {
  // Declared before run_updater() because the child calls enter() on it between fork and exec.
  JoinNamespace join(daemon->pid(), as_nobody);
  // The atomic counter gives each call its own files, such as "client1-stdout" and
  // "client2-stdout", so calls from several threads do not overwrite each other's output.
  return run_updater(
      args, out(), [&join] { return join.enter(); }, "client" + std::to_string(++clients_) + "-");
}

client_result run_updater(const std::vector<std::string> &args, const std::string &out_dir,
                          const std::function<int()> &pre_exec, const std::string &prefix) {
  UpdaterProcess c;
  c.start(args, out_dir, pre_exec, "", prefix);
  client_result r;
  // On time-out the status stays -2; a client killed by a signal gives -1.
  if (auto status = c.wait()) {
    r.status = exit_code(*status);
  }
  r.out = c->stdout_text();
  r.err = c->stderr_text();
  c.expect_no_sanitizer_report();
  return r;
}

}  // namespace kivo::test
