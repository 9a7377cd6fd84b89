// The built daemon as a child process under a temporary install path.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "kivo_common.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Adds nothing to the base fixture; it gives the plain tests their suite name and the
// parameterised fixtures below a common parent.
class Daemon : public DaemonTest {};

// getline drops each newline, so a text that ends in one gives no empty last element: "a\nb\n"
// becomes {"a", "b"}. An empty text gives an empty vector, which callers must rule out before they
// use front() or back().
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// "2026-01-02 03:04:05 FUNC LINE LEVEL[N]: TEXT"
bool is_file_line(const std::string &line) {
  // Matches turns the matcher into a predicate, so the result is a plain bool instead of a test
  // failure. MatchesRegex must cover the whole line, which is why the pattern ends in ".*".
  return ::testing::Matches(::testing::MatchesRegex(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Za-z0-9_]+ [0-9]+ "
      "(DEBUG\\[0\\]|INFO\\[1\\]|WARN\\[3\\]|ERROR\\[4\\]): .*"))(line);
}

class Shutdown : public Daemon, public ::testing::WithParamInterface<int> {};

TEST_P(Shutdown, LogsAndExitsWithStatusZero) {
  const int sig = GetParam();
  const char *name = sig == SIGINT ? "SIGINT" : "SIGTERM";
  start({"--install_path", root(), "--node_id", "n-1"});
  daemon.wait_ready();
  // At once: no thread waits out a time-out of its own first.
  daemon.stop(sig, std::chrono::seconds(1));

  std::string text = log();
  std::vector<std::string> lines = lines_of(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(is_file_line(lines.front())) << lines.front();
  EXPECT_THAT(lines.back(),
              ::testing::MatchesRegex(R"(.* kivo_event_stop [0-9]+ INFO\[1\]: Exited!)"));
  EXPECT_THAT(text,
              ::testing::ContainsRegex(R"( kivo_event_run [0-9]+ INFO\[1\]: Event loop start!)"));
  EXPECT_EQ(count_of(text, std::string("INFO[1]: Received ") + name + " signal, stopping...\n"), 1u)
      << text;
  EXPECT_THAT(text, Not(HasSubstr("DEBUG[0]"))) << "outside debug mode DEBUG stays out of the file";
  EXPECT_THAT(text, HasSubstr("INFO[1]: check update will start after "));
  EXPECT_THAT(daemon->stderr_text(), Not(HasSubstr("Exited!"))) << "no console outside debug mode";

  // The package path file and the store.
  EXPECT_EQ(read_file(conf("package_path")), conf("packages"));
  struct stat st {};
  EXPECT_EQ(stat(conf("packages").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &param_info) {
                           return std::string(param_info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST_F(Daemon, DebugModeMirrorsEveryLineAndFilesErrorsOnly) {
  start({"-d", "--install_path", root() + "/", "--node_id", "n-1"});
  daemon.wait_debug_ready();
  daemon.stop();
  EXPECT_EQ(daemon->stdout_text(), "") << "every line goes through the log";
  std::string err = daemon->stderr_text();
  EXPECT_THAT(err,
              HasSubstr("DEBUG[0]: \033[0m-->probe(option): install_path: " + root() +
                        ", config_path: " + conf() + ", package_path: " + conf("packages") + "\n"));
  // The shutdown steps in their order, each a coloured console line.
  size_t at = 0;
  for (const char *step :
       {"Received SIGTERM signal, stopping...", "Event loop stop!",
        "Waiting for task processor thread to stop...",
        "Waiting for command listen thread to stop...", "Task processor thread stopped!",
        "Command listen thread stopped!", "Admin thread stopped!", "Event destroyed!",
        "Updater destroyed!", "Exited!"}) {
    size_t found = err.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " missing or out of order:\n" << err;
    at = found;
  }
  EXPECT_THAT(err, ::testing::ContainsRegex("\033\\[01;32m [0-9-]+ [0-9:]+ kivo_event_stop [0-9]+ "
                                            "INFO\\[1\\]: \033\\[0mExited!\n"));
  for (const std::string &line : lines_of(log())) {
    if (is_file_line(line)) {
      EXPECT_THAT(line, HasSubstr(" ERROR[4]: ")) << "debug mode files ERROR lines only";
    }
  }
}

TEST_F(Daemon, NodeIdIsReadFromAMonitorRecordThatAppearsLater) {
  start({"-d", "--install_path", root()});
  daemon.wait_debug_ready();
  ASSERT_TRUE(wait_for_text(daemon->stderr_path(), "get node id from config failed, wait 5s......",
                            kDaemonDeadline));
  ASSERT_EQ(mkdir((dir / "root/etc/kivo/kivo_monitor").c_str(), 0755), 0);
  std::string record = dir / "root/etc/kivo/kivo_monitor/node_info.json";
  write_file(record + ".tmp", R"({"node_id": "node-42", "site": "x"})");
  ASSERT_EQ(rename((record + ".tmp").c_str(), record.c_str()), 0);
  EXPECT_TRUE(wait_for_text(daemon->stderr_path(),
                            "get node id from config successfully, node id: node-42\n",
                            kDaemonDeadline))
      << daemon->stderr_text();
  daemon.stop();
  EXPECT_EQ(count_of(daemon->stderr_text(), "get node id from config successfully"), 1u)
      << "the poll stops reading once the identifier is known";
  // One warning that names the file and the option, not one per poll.
  EXPECT_EQ(count_of(daemon->stderr_text(), "WARN[3]: \033[0mno node id: " + record +
                                                " holds no \"node_id\" and --node_id is not given"),
            1u)
      << daemon->stderr_text();
}

TEST_F(Daemon, CheckUpdateIntervalOfOneChecksAtOnce) {
  start({"-d", "--install_path", root(), "--node_id", "n", "--check_update_time", "1"});
  daemon.wait_debug_ready();
  EXPECT_TRUE(wait_for_text(daemon->stderr_path(), "check update will start after 0 m 0 s", 1s));
  // The end marker is awaited first and gets the full deadline; once it is there, the start marker
  // can be checked without another wait.
  EXPECT_TRUE(wait_for_text(
      daemon->stderr_path(),
      "************************** Check update end! **************************", kDaemonDeadline));
  EXPECT_THAT(
      daemon->stderr_text(),
      HasSubstr("************************** Check update start! **************************"));
  daemon.stop();
}

// A signal sent to a running daemon, and whether the daemon must outlive it.
struct survive_case {
  int sig;
  bool survives;
};

class SignalDisposition : public Daemon, public ::testing::WithParamInterface<survive_case> {};

TEST_P(SignalDisposition, IgnoredOrDefault) {
  start({"--install_path", root(), "--node_id", "n"});
  daemon.wait_ready();
  ASSERT_TRUE(daemon->signal(GetParam().sig));
  if (GetParam().survives) {
    daemon.stop();  // still running, still stops cleanly
  } else {
    auto status = daemon.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(term_signal(*status), GetParam().sig);
  }
}

// The default action of all three signals ends a process, so a daemon that can still be stopped
// afterwards must have changed that action.
INSTANTIATE_TEST_SUITE_P(Signals, SignalDisposition,
                         ::testing::Values(survive_case{SIGPIPE, true}, survive_case{SIGABRT, true},
                                           survive_case{SIGHUP, true}),
                         [](const auto &param_info) {
                           // sigabbrev_np gives the name without its prefix, such as "PIPE" for
                           // SIGPIPE, which is valid in a test name.
                           return std::string(sigabbrev_np(param_info.param.sig));
                         });

// One command line with the exit status and error text it must give. The word ROOT among the
// arguments stands for the install path, which is not known until the fixture exists. The title
// becomes part of the test name, so it may hold only letters, digits and underscores.
struct exit_case {
  const char *title;
  std::vector<std::string> args;
  int status;
  const char *stderr_text;
};

class ExitStatus : public Daemon, public ::testing::WithParamInterface<exit_case> {};

TEST_P(ExitStatus, WithoutStartingTheDaemon) {
  // A copy, because the parameter is const and the placeholder has to be replaced.
  std::vector<std::string> args = GetParam().args;
  for (std::string &a : args) {
    if (a == "ROOT") {
      a = root();
    }
  }
  start(args);
  auto status = daemon.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), GetParam().status);
  EXPECT_THAT(daemon->stderr_text(), HasSubstr(GetParam().stderr_text));
  EXPECT_FALSE(exists(conf("kivo_updater.log"))) << "no daemon, no log";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    ::testing::Values(
        exit_case{
            "unknown_word", {"statue", "--install_path", "ROOT"}, 1, "Unknown option: statue\n"},
        exit_case{"unknown_short", {"-x"}, 1, "Unknown option: -x\n"},
        exit_case{"version", {"-v", "--install_path", "ROOT"}, 0, "current version: 645\n"},
        exit_case{
            "command_word_runs_the_client", {"install"}, 1, "Insufficient parameter: install\n"}),
    [](const auto &param_info) { return std::string(param_info.param.title); });

TEST_F(Daemon, UnreadablePackagePathFileEndsStartUpWithStatusOne) {
  ASSERT_EQ(kivo_mkdir_recursive(conf().c_str(), 0755), 0);
  // The file exists but is empty, and that counts as unreadable: the daemon must give up instead
  // of writing a default path over it.
  write_file(conf("package_path"), "");
  start({"--install_path", root()});
  auto status = daemon.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 1);
  EXPECT_EQ(read_file(conf("package_path")), "") << "an unreadable file is left alone";
}

// Store relocation on real small file systems: the child enters a private mount namespace and
// mounts a 64 MiB tmpfs for the store and a 2 GiB one for the storage directory before it runs
// the daemon; the test looks into that namespace through /proc/PID/root.
struct relocation_case {
  const char *title;
  const char *storage;  // JSON array text; SMALL, BIG and MISSING stand for directories
  bool dangling_link;   // a link in the store that the copy cannot follow
  bool relocated;
  bool full = false;  // the store's file system has not a byte left
};

class Relocation : public Daemon, public ::testing::WithParamInterface<relocation_case> {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root for a mount namespace and tmpfs mounts";
    }
    // The probe runs in a child, so its namespace and its mount vanish with it and the test
    // process keeps its own view of the file system.
    pid_t pid = fork();
    if (pid == 0) {
      // The order matters: a new namespace first, then private propagation so that no mount
      // spreads to the host, and only then the tmpfs. _exit skips the exit handlers and stdio
      // buffers inherited from the test process.
      _exit(unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("tmpfs", root().c_str(), "tmpfs", 0, "size=1m") == 0
                ? 0
                : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (exit_code(status) != 0) {
      GTEST_SKIP() << "mount namespaces or tmpfs mounts are not available here";
    }
  }
};

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    // Steps over the inserted text, so a replacement that contains the searched text is not
    // replaced again: "a" to "aa" turns "aba" into "aabaa". An empty search text would never end
    // the loop.
    pos += to.size();
  }
  return text;
}

TEST_P(Relocation, MovesTheStoreToALargerStorageDirectory) {
  const relocation_case &c = GetParam();
  const std::string small = dir / "root/small";
  const std::string big = dir / "root/big";
  const std::string store = small + "/store";
  const std::string moved = big + "/kivo_updater/packages";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
  ASSERT_EQ(kivo_mkdir_recursive((dir / "root/etc/kivo/kivo_monitor").c_str(), 0755), 0);
  ASSERT_EQ(kivo_mkdir_recursive(conf().c_str(), 0755), 0);
  write_file(conf("package_path"), store);
  std::string storage = replace_all(
      replace_all(replace_all(c.storage, "SMALL", "\"" + small + "\""), "BIG", "\"" + big + "\""),
      "MISSING", "\"" + dir / "root/missing" + "\"");
  write_file(dir / "root/etc/kivo/kivo_monitor/config.json", "{\"storage\": " + storage + "}");

  // Everything the child does before exec is a plain system call.
  const std::string app = store + "/app";
  const std::string readme = store + "/readme.txt";
  const std::string blob = app + "/blob";
  const std::string link = store + "/dangling";
  const bool dangling = c.dangling_link;
  const bool full = c.full;
  const std::string filler = small + "/filler";
  auto prepare = [&]() -> int {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64m") != 0 ||
        mount("tmpfs", big.c_str(), "tmpfs", 0, "size=2g") != 0 || mkdir(store.c_str(), 0755) ||
        mkdir(app.c_str(), 0700) != 0) {
      return 1;
    }
    for (const std::string *f : {&readme, &blob}) {
      int fd = open(f->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, "content", 7) != 7) {
        return 1;
      }
      close(fd);
    }
    if (full) {
      int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      static char block[65536];
      while (fd >= 0 && write(fd, block, sizeof block) > 0) {
      }
      while (fd >= 0 && write(fd, block, 1) > 0) {
      }
      close(fd);
    }
    return dangling && symlink("nowhere", link.c_str()) != 0 ? 1 : 0;
  };
  start({"-d", "--install_path", root(), "--node_id", "n"}, prepare);
  daemon.wait_debug_ready();

  auto in_daemon = [&](const std::string &path) { return inside(daemon->pid(), path); };
  const std::string expected = c.relocated ? moved : store;
  EXPECT_EQ(read_file(conf("package_path")), expected);
  EXPECT_THAT(daemon->stderr_text(), HasSubstr("package_path: " + expected + "\n"));
  EXPECT_EQ(read_file(in_daemon(expected + "/readme.txt")), "content");
  EXPECT_EQ(read_file(in_daemon(expected + "/app/blob")), "content");
  struct stat st {};
  ASSERT_EQ(stat((in_daemon(expected + "/readme.txt")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "file modes travel with the copy";
  const std::string text = daemon->stderr_text();
  if (c.relocated) {
    EXPECT_FALSE(exists(in_daemon(store))) << "the old store is removed after the copy";
    EXPECT_THAT(text, HasSubstr("package store moved to " + moved +
                                ": 2 files, 1 directories, 14 bytes, copied, synced and checked"));
    EXPECT_THAT(text, HasSubstr("old package store " + store + " removed"));
    struct stat app_st {};
    ASSERT_EQ(stat(in_daemon(moved + "/app").c_str(), &app_st), 0);
    EXPECT_EQ(app_st.st_mode & 07777, 0700u);
  }
  if (c.dangling_link) {
    EXPECT_THAT(text, HasSubstr("copy " + store + " to " + moved + " failed: " + store +
                                "/dangling: not a regular file or directory"));
    EXPECT_FALSE(exists(in_daemon(moved))) << "the partial copy is removed";
  }
  EXPECT_THAT(text, Not(HasSubstr("File copied successfully")));
  EXPECT_FALSE(exists(big + "/kivo_updater")) << "nothing leaks out of the namespace";
  daemon.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Relocation,
    ::testing::Values(
        relocation_case{"to_first_large_storage", "[MISSING, SMALL, BIG]", false, true},
        relocation_case{"copy_failure_keeps_the_store", "[BIG]", true, false},
        relocation_case{"non_string_storage_keeps_the_store", "[5, BIG]", false, false},
        relocation_case{"no_large_storage_keeps_the_store", "[SMALL]", false, false},
        relocation_case{"full_store_moves", "[BIG]", false, true, true}),
    [](const auto &param_info) { return std::string(param_info.param.title); });

}  // namespace
}  // namespace kivo::test
