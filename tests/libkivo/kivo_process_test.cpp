#include "kivo_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

using kivo::test::exists;
using kivo::test::TempDir;
using outcome = kivo_process_result::outcome;

// True when PID has ended (reaped, or a zombie nobody reaps yet).
bool ended(pid_t pid) {
  const std::string stat = kivo::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
}

kivo_process_result sh(const std::string &script, unsigned timeout = 0,
                       const std::function<bool()> &cancelled = {}, unsigned grace = 10) {
  return kivo_process_run({"/bin/sh", "-c", script}, std::nullopt, timeout, cancelled, grace);
}

// Standard output of a run: the child writes to our descriptor 1.
std::string output_of(const std::vector<std::string> &argv,
                      const std::optional<std::vector<std::string>> &env) {
  testing::internal::CaptureStdout();
  const kivo_process_result r = kivo_process_run(argv, env, 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.how, outcome::exited);
  EXPECT_EQ(r.value, 0);
  return out;
}

TEST(ProcessTest, ExitStatusSignalAndStartFailure) {
  struct Case {
    std::vector<std::string> argv;
    outcome how;
    int value;
  };
  for (const Case &c : {
           Case{{"/bin/sh", "-c", "exit 3"}, outcome::exited, 3},
           Case{{"/bin/sh", "-c", "exit 0"}, outcome::exited, 0},
           Case{{"/bin/sh", "-c", "kill -9 $$"}, outcome::signaled, SIGKILL},
           Case{{"/nonexistent/program"}, outcome::not_started, ENOENT},
           Case{{"sh", "-c", "exit 0"}, outcome::not_started, ENOENT},  // PATH is not searched
           Case{{}, outcome::not_started, EINVAL},
       }) {
    const kivo_process_result r = kivo_process_run(c.argv, std::nullopt, 0);
    EXPECT_EQ(r.how, c.how) << (c.argv.empty() ? "(no argv)" : c.argv.back());
    EXPECT_EQ(r.value, c.value) << (c.argv.empty() ? "(no argv)" : c.argv.back());
  }
}

// A child reaped by something else (here: SIGCHLD ignored) has no status to report; that is no
// success.
TEST(ProcessTest, AChildReapedElsewhereIsNoSuccess) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  const kivo_process_result r = sh("exit 0");
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(r.how, outcome::lost);
  EXPECT_EQ(r.value, ECHILD);
}

TEST(ProcessTest, ExactOrInheritedEnvironment) {
  EXPECT_EQ(output_of({"/usr/bin/env"}, std::vector<std::string>{"A=1", "B=x y"}), "A=1\nB=x y\n");
  EXPECT_EQ(output_of({"/usr/bin/env"}, std::vector<std::string>{}), "");
  ASSERT_EQ(setenv("KIVO_PROCESS_TEST", "inherited", 1), 0);
  EXPECT_THAT(output_of({"/usr/bin/env"}, std::nullopt),
              testing::HasSubstr("KIVO_PROCESS_TEST=inherited\n"));
  unsetenv("KIVO_PROCESS_TEST");
}

// Only 0, 1 and 2 reach the program (ls holds 3 itself while it lists); 0 is /dev/null.
TEST(ProcessTest, OnlyStandardDescriptorsInNewSession) {
  const int leaked = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 100);  // no close-on-exec
  ASSERT_GE(leaked, 100);
  std::istringstream fds(output_of({"/bin/ls", "/proc/self/fd"}, std::nullopt));
  close(leaked);
  std::vector<std::string> listed;
  for (std::string fd; fds >> fd;) {
    listed.push_back(fd);
  }
  EXPECT_THAT(listed, testing::IsSubsetOf({"0", "1", "2", "3"}));
  EXPECT_THAT(listed, testing::IsSupersetOf({"0", "1", "2"}));

  EXPECT_EQ(output_of({"/usr/bin/readlink", "/proc/self/fd/0"}, std::nullopt), "/dev/null\n");

  // Field 6 of /proc/PID/stat is the session: the shell leads its own.
  std::istringstream ids(
      output_of({"/bin/sh", "-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat)"}, std::nullopt));
  pid_t pid = 0;
  pid_t sid = 0;
  ids >> pid >> sid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(sid, pid);
  EXPECT_NE(sid, getsid(0));
}

// Output read by the caller: both streams in one tail, a flood that would fill any pipe, a child
// that leaves a background process holding the pipe, and a program killed at its time limit.
TEST(ProcessTest, OutputTailIsReadWhileTheProgramRuns) {
  struct Case {
    std::string script;
    unsigned timeout;
    outcome how;
    std::string tail;
  };
  const std::string flood = "head -c 1000000 /dev/zero | tr '\\0' a; printf END";
  for (const Case &c : {
           Case{"echo out; echo err >&2; exit 4", 0, outcome::exited, "out\nerr\n"},
           Case{flood, 0, outcome::exited, std::string(13, 'a') + "END"},
           Case{"echo before; sleep 3 & echo after", 0, outcome::exited, "before\nafter\n"},
           Case{"echo started; exec sleep 60", 1, outcome::timed_out, "started\n"},
       }) {
    testing::internal::CaptureStdout();
    const kivo_process_result r =
        kivo_process_run({"/bin/sh", "-c", c.script}, std::nullopt, c.timeout, {}, 1, 16);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.script;
    EXPECT_EQ(r.how, c.how) << c.script;
    EXPECT_EQ(r.output, c.tail.substr(c.tail.size() > 16 ? c.tail.size() - 16 : 0)) << c.script;
  }
  // Without a tail asked for, the output is ours and the result holds none.
  EXPECT_EQ(output_of({"/bin/echo", "shared"}, std::nullopt), "shared\n");
}

TEST(ProcessTest, TimeLimitEndsTheGroup) {
  TempDir dir;
  // A program that leaves at SIGTERM.
  kivo_process_result r = sh("sleep 60", 1);
  EXPECT_EQ(r.how, outcome::timed_out);
  EXPECT_EQ(r.value, SIGTERM);
  // One that ignores it (and so does its child, which shares the group) needs the SIGKILL.
  r = sh("trap '' TERM; sleep 60 & echo $! > " + (dir / "bg") + "; wait", 1, {}, 1);
  EXPECT_EQ(r.how, outcome::timed_out);
  EXPECT_EQ(r.value, SIGKILL);
  const pid_t background = std::atoi(kivo::test::read_file(dir / "bg").c_str());
  ASSERT_GT(background, 0);
  EXPECT_TRUE(kivo::test::wait_until([&] { return ended(background); }, std::chrono::seconds(10)))
      << "the group's other member must be killed too";
}

TEST(ProcessTest, CancelEndsTheGroup) {
  TempDir dir;
  const std::string started = dir / "started";
  int polls = 0;
  const kivo_process_result r = sh("touch " + started + "; sleep 60", 0, [&] {
    ++polls;
    return exists(started);
  });
  EXPECT_EQ(r.how, outcome::cancelled);
  EXPECT_EQ(r.value, SIGTERM);
  EXPECT_GE(polls, 1);
}

TEST(ProcessTest, RunsFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::vector<kivo_process_result> results(4);
  for (size_t n = 0; n < results.size(); ++n) {
    threads.emplace_back([&results, n] { results[n] = sh("exit " + std::to_string(n + 10)); });
  }
  for (auto &t : threads) {
    t.join();
  }
  for (size_t n = 0; n < results.size(); ++n) {
    EXPECT_EQ(results[n].how, outcome::exited);
    EXPECT_EQ(results[n].value, static_cast<int>(n + 10));
  }
}

}  // namespace
