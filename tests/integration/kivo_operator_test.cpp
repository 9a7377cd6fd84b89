// What an operator meets around the running daemon: one daemon per configuration directory, the
// log's way to its file (flushed while idle, reopened on SIGHUP, never holding the signing key,
// warnings in the journal), the usage and the status command.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "kivo_common.h"
#include "kivo_json.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Long enough that no check starts while a test runs.
const std::vector<std::string> kQuiet = {"--node_id", "n-1", "--check_update_time", "2000000000"};

// Whether the daemon answered the "update" (whatever the check's outcome, without a server here).
bool answered(const client_result &r) {
  return r.status == 0 || r.err.starts_with("error: update check failed: ");
}

// Starts nothing by itself. Tests choose between start for a daemon, client for a command run
// alongside that daemon, and run for a program that ends on its own.
class Operator : public DaemonTest {
 protected:
  // The extra arguments go last: args({"-d"}) gives --install_path ROOT --node_id n-1
  // --check_update_time 2000000000 -d.
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"--install_path", root()};
    a.insert(a.end(), kQuiet.begin(), kQuiet.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Runs the program with ARGS to its end (no namespace of its own); its status and output.
  client_result run(const std::vector<std::string> &args,
                    const std::function<int()> &pre_exec = nullptr) {
    // The counter goes up before use, giving the prefixes "run1-", "run2-" and so on, so that
    // several runs in one test keep their output files apart.
    return run_updater(args, out(), pre_exec, "run" + std::to_string(++runs_) + "-");
  }
  int runs_ = 0;
};

TEST_F(Operator, SecondDaemonOnTheSameDirectoryExitsAtOnceAndChangesNothing) {
  start(args(), nullptr, true);
  daemon.wait_ready();
  ASSERT_TRUE(wait_until([&] { return exists(conf("tasks.json")); }, kDaemonDeadline));
  ASSERT_TRUE(answered(client({"update"}))) << "the first daemon's socket works";
  const std::string apps = read_file(conf("apps.json"));
  const std::string tasks = read_file(conf("tasks.json"));
  EXPECT_EQ(read_file(conf("kivo_updater.lock")), std::to_string(daemon->pid()) + "\n");

  // The second one runs in the first one's /tmp, where the socket is.
  const client_result second = client(args());
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("another kivo_updater (pid " + std::to_string(daemon->pid()) +
                                    ") runs on the configuration directory " + conf()));
  EXPECT_EQ(read_file(conf("apps.json")), apps);
  EXPECT_EQ(read_file(conf("tasks.json")), tasks);
  EXPECT_EQ(read_file(conf("kivo_updater.lock")), std::to_string(daemon->pid()) + "\n");
  EXPECT_TRUE(answered(client({"update"}))) << "the socket is still the first daemon's";
  EXPECT_TRUE(daemon->running());
  daemon.stop();
  EXPECT_EQ(count_of(log(), "Event loop start!"), 1u) << log();
}

// Whatever its configuration directory, a second daemon never takes the command socket over.
TEST_F(Operator, SecondDaemonOnAnotherDirectoryLeavesTheSocketToTheFirst) {
  start(args(), nullptr, true);
  daemon.wait_ready();
  ASSERT_TRUE(wait_until([&] { return exists(conf("tasks.json")); }, kDaemonDeadline));
  ASSERT_TRUE(answered(client({"update"}))) << "the first daemon's socket works";
  const std::string other = dir / "other";
  const client_result second =
      client({"--config_path", other, "--node_id", "n-2", "--check_update_time", "2000000000"});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("another kivo_updater (pid " + std::to_string(daemon->pid()) +
                                    ") runs on the configuration directory " + conf() +
                                    " and listens on the command socket "));
  EXPECT_FALSE(exists(other)) << "the second daemon touched nothing";
  EXPECT_TRUE(answered(client({"update"}))) << "the socket is still the first daemon's";
  EXPECT_TRUE(daemon->running());
  daemon.stop();
  EXPECT_THAT(log(), Not(HasSubstr("json_loads"))) << "the probe costs the first daemon no error";
}

TEST_F(Operator, LinesReachTheFileWhileTheDaemonIsIdle) {
  start(args());
  daemon.wait_ready();
  // Nothing else is logged after the start: only the flusher can bring the lines out, well before
  // the 30 seconds after which the next line would.
  EXPECT_TRUE(wait_for_text(conf("kivo_updater.log"), "Event loop start!", 10s)) << log();
}

TEST_F(Operator, SighupReopensARenamedLogAndTheDaemonGoesOn) {
  start(args());
  daemon.wait_ready();
  // The line has to be in the file before the rename, because the renamed file is later expected
  // to contain it.
  ASSERT_TRUE(wait_for_text(conf("kivo_updater.log"), "Event loop start!", kDaemonDeadline));
  // Until a handler is installed, SIGHUP's default action would end the daemon.
  ASSERT_TRUE(catches_signal(daemon->pid(), SIGHUP));
  // A rename leaves an open descriptor pointing at the same file, so the daemon goes on writing to
  // kivo_updater.log.1 until it reopens the path.
  std::filesystem::rename(conf("kivo_updater.log"), conf("kivo_updater.log.1"));
  ASSERT_TRUE(daemon->signal(SIGHUP));
  // The message is expected under the old name, so the daemon must reopen the log first and write
  // the message afterwards.
  ASSERT_TRUE(wait_for_text(conf("kivo_updater.log"), "Received SIGHUP signal, reopening the log",
                            kDaemonDeadline));
  EXPECT_TRUE(daemon->running());
  daemon.stop();
  EXPECT_THAT(read_file(conf("kivo_updater.log.1")), HasSubstr("Event loop start!"));
  EXPECT_THAT(read_file(conf("kivo_updater.log.1")), Not(HasSubstr("SIGHUP")));
  EXPECT_THAT(log(), HasSubstr("Exited!"));
  struct stat st {};
  ASSERT_EQ(stat(conf("kivo_updater.log").c_str(), &st), 0);
  // The file was created by the reopening, so this checks the permissions the daemon itself gives
  // a new log.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Operator, JournalStreamReceivesWarningsAndErrorsWithoutColour) {
  // As systemd does: standard error is a stream whose device and inode JOURNAL_STREAM names.
  std::string command =
      "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec " + kUpdaterProgram;
  for (const std::string &a : args()) {
    command += " '" + a + "'";
  }
  // In a /tmp of its own, as every daemon of these tests, so no other test's daemon holds the
  // command socket it looks at.
  const PrivateTmp tmp(dir.path());
  const bool own_tmp = PrivateTmp::available();
  ChildProcess child(
      {"/bin/sh", "-c", command}, out(), [&tmp, own_tmp] { return own_tmp ? tmp.enter() : 0; },
      "journal-");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(wait_for_text(child.stderr_path(), "server.json missing", kDaemonDeadline))
      << child.stderr_text();
  ASSERT_TRUE(wait_until([&] { return catches_signal(child.pid(), SIGTERM); }, kDaemonDeadline));
  ASSERT_TRUE(child.signal(SIGTERM));
  auto status = child.wait(kDaemonDeadline);
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
  const std::string err = child.stderr_text();
  EXPECT_THAT(err,
              ::testing::ContainsRegex("(^|\n)<3>kivo_server_settings_load [0-9]+ ERROR\\[4\\]: "
                                       "server settings [^\n]*server.json missing"));
  EXPECT_THAT(err, Not(HasSubstr("\033[")));
  EXPECT_THAT(err, Not(HasSubstr("INFO[1]")));
  EXPECT_THAT(log(), HasSubstr("server.json missing")) << "the file still gets every line";
}

// The title becomes part of the test's name, so it may hold only letters, digits and underscores.
// The text must contain KEY, which the test replaces with the secret.
struct broken_settings {
  const char *title;
  const char *text;
};

constexpr const char *kSecret = "Kq7Zr2Xw9Lm4Np8Vt3Ys";

class BrokenSettings : public Operator, public ::testing::WithParamInterface<broken_settings> {};

// Parsers such as jansson quote the input near an error, so a message about a broken file could
// carry part of the key into the log. The test collects all output of a debug run and looks for
// fragments as well as the whole.
TEST_P(BrokenSettings, NeverShowTheKey) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: the settings file must be owned by root";
  }
  std::string text = GetParam().text;
  // Replaces the first capital KEY; the search is case-sensitive, so "signing_key" is left alone.
  // A text without KEY would make replace throw std::out_of_range.
  text.replace(text.find("KEY"), 3, kSecret);
  ASSERT_EQ(kivo_mkdir_recursive(conf().c_str(), 0755), 0);
  write_file(conf("server.json"), text);
  // With any other mode the file would be refused for its permissions, and its broken content
  // would never be tried.
  ASSERT_EQ(chmod(conf("server.json").c_str(), 0600), 0);
  start(args({"-d"}));
  daemon.wait_debug_ready();
  daemon.stop();
  const std::string seen = log() + daemon->stderr_text() + daemon->stdout_text();
  // Shows that the daemon did complain about this file. Without it, the search for the key could
  // pass because the settings were never looked at.
  EXPECT_THAT(seen, HasSubstr("server settings " + conf("server.json")));
  const std::string secret = kSecret;
  // Slides a window of four over the 20 characters, from "Kq7Z" at 0 to "t3Ys" at 16, so that even
  // a shortened quotation of the key is found.
  for (size_t at = 0; at + 4 <= secret.size(); ++at) {
    ASSERT_THAT(seen, Not(HasSubstr(secret.substr(at, 4)))) << seen;
  }
}

// Most of these texts fail in the parser, with the key just before, at or after the fault. The
// last two are valid JSON and have to be refused for their content. In the raw strings \q reaches
// the file as two characters, whereas \x01 and \xff in the ordinary strings become single bytes.
INSTANTIATE_TEST_SUITE_P(
    Files, BrokenSettings,
    ::testing::Values(
        broken_settings{"cut_inside_the_key",
                        R"({"server_url": "https://127.0.0.1:1", "signing_key": "KEY)"},
        broken_settings{"cut_after_the_key",
                        R"({"server_url": "https://127.0.0.1:1", "signing_key": "KEY")"},
        broken_settings{"bad_escape_in_the_key",
                        R"({"server_url": "https://127.0.0.1:1", "signing_key": "KEY\q"})"},
        broken_settings{"control_character_in_the_key",
                        "{\"server_url\": \"https://127.0.0.1:1\", \"signing_key\": \"KEY\x01\"}"},
        broken_settings{"invalid_utf8_after_the_key",
                        "{\"server_url\": \"https://127.0.0.1:1\", \"signing_key\": \"KEY\xff\"}"},
        broken_settings{"key_without_quotes",
                        R"({"server_url": "https://127.0.0.1:1", "signing_key": KEY})"},
        broken_settings{"garbage_after_the_object",
                        R"({"server_url": "https://127.0.0.1:1", "signing_key": "x"} KEY)"},
        broken_settings{"array_of_the_key", R"(["KEY"])"},
        broken_settings{"key_as_the_url", R"({"server_url": "KEY", "signing_key": "x"})"}),
    [](const auto &param_info) { return std::string(param_info.param.title); });

// One command line with the exit status and a piece of the output expected from it; the title
// again serves as the test's name.
struct usage_case {
  const char *title;
  std::vector<std::string> args;
  int status;
  const char *text;  // in standard output and standard error together
};

class Usage : public Operator, public ::testing::WithParamInterface<usage_case> {};

TEST_P(Usage, PrintsAndStartsNothing) {
  // The path comes first, so that a program which wrongly went on to start would put its files
  // below the test's own root.
  std::vector<std::string> a{"--install_path", root()};
  a.insert(a.end(), GetParam().args.begin(), GetParam().args.end());
  const client_result r = run(a);
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr(GetParam().text));
  // The version cases also end with 0, so the text is needed to pick out the help cases. It is
  // compared as a std::string because == on two char pointers would compare addresses.
  if (GetParam().status == 0 && GetParam().text == std::string("Usage: ")) {
    EXPECT_THAT(r.out, HasSubstr("Options:"));
    EXPECT_THAT(r.out, HasSubstr("--config_path DIR"));
    EXPECT_THAT(r.out, HasSubstr("Commands:"));
    EXPECT_THAT(r.out, HasSubstr("set-flag APP FLAG"));
    EXPECT_THAT(r.out, HasSubstr("Files"));
    EXPECT_THAT(r.out, HasSubstr("CONFIG/server.json"));
  }
  if (GetParam().status == 1) {
    EXPECT_THAT(r.err, HasSubstr("Usage: ")) << "a refused option is followed by the usage";
  }
  EXPECT_FALSE(exists(root() + "/etc")) << "no daemon, no file";
}

// The refused options also appear behind a valid -d, so parsing must not stop at the first option
// it accepts. In the last case --node_id ends the line and has no value to take.
INSTANTIATE_TEST_SUITE_P(
    Options, Usage,
    ::testing::Values(usage_case{"short_help", {"-h"}, 0, "Usage: "},
                      usage_case{"long_help", {"--help"}, 0, "Usage: "},
                      usage_case{"long_version", {"--version"}, 0, "current version: 645\n"},
                      usage_case{"short_version", {"-v"}, 0, "current version: 645\n"},
                      usage_case{"unknown_later", {"--bogus"}, 1, "unrecognized option '--bogus'"},
                      usage_case{"unknown_with_debug", {"-d", "--bogus"}, 1, "'--bogus'"},
                      usage_case{"unknown_short", {"-d", "-x"}, 1, "-- 'x'"},
                      usage_case{"missing_argument", {"-d", "--node_id"}, 1, "'--node_id'"}),
    [](const auto &param_info) { return std::string(param_info.param.title); });

constexpr const char *kStatusApps = R"({"apps": [
  {"is_main": true, "name": "KIVO_X64_LINUX", "version": "645", "history_version": ["640"],
   "flags": ["PRESERVE_CONF"]},
  {"name": "web", "version": "2.0", "history_version": ["1.0", "1.5"], "flags": ["HOLD"]}]})";
// The completed task has no target_version and the pending one no error_msg, so the table also has
// to cope with absent fields.
constexpr const char *kStatusTasks = R"({"pending": [
  {"id": 5, "app_name": "web", "target_version": "3.0", "action": "install",
   "status": "DOWNLOADING", "status_time": 1700000000}],
  "completed": [{"id": 9, "app_name": "db", "action": "uninstall", "status": "ERROR",
   "status_time": 1700000100, "error_msg": "App \"db\" not exist"}]})";

class Status : public Operator {
 protected:
  // Both files are in place before any program runs, so status has something to show without a
  // daemon ever having started.
  void SetUp() override {
    Operator::SetUp();
    ASSERT_EQ(kivo_mkdir_recursive(conf().c_str(), 0755), 0);
    write_file(conf("apps.json"), kStatusApps);
    write_file(conf("tasks.json"), kStatusTasks);
  }
};

TEST_F(Status, TablesOfAppsAndTasksWithoutADaemon) {
  const client_result r = run({"status", "--install_path", root()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("daemon: not running on " + conf()));
  // The backslashes make the parentheses literal, and " +" accepts whatever column width the table
  // chooses.
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex("KIVO_X64_LINUX \\(main\\) +645 +PRESERVE_CONF +640"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("web +2.0 +HOLD +1.0 1.5"));
  EXPECT_THAT(r.out, HasSubstr("pending tasks (1):"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("5 +web +3.0 +install +DOWNLOADING +[0-9]+d"));
  EXPECT_THAT(r.out, HasSubstr("completed tasks (1):"));
  // The absent target_version is shown as "-". The age counts from status_time and grows with the
  // clock, so only its form is checked, as in "12d5h".
  EXPECT_THAT(r.out, ::testing::ContainsRegex("9 +db +- +uninstall +ERROR +[0-9]+d[0-9]+h +App "
                                              "\"db\" not exist"));
  EXPECT_EQ(read_file(conf("apps.json")), kStatusApps) << "status only reads";
  // Asking whether a daemon runs must not leave a lock file behind.
  EXPECT_FALSE(exists(conf("kivo_updater.lock")));
}

TEST_F(Status, JsonWhileADaemonRunsOnTheDirectory) {
  // Only a completed task: the daemon would take up a pending one at once.
  write_file(conf("tasks.json"), R"({"pending": [], "completed": [{"id": 9, "app_name": "db",
    "action": "uninstall", "status": "ERROR", "status_time": 1700000100,
    "error_msg": "App \"db\" not exist"}]})");
  // The configuration directory is given explicitly here, and status below receives the same one
  // in the --config_path=DIR form, so both spellings are used.
  start({"--config_path", conf(), "--install_path", root(), "--node_id", "n", "--check_update_time",
         "2000000000"});
  daemon.wait_ready();
  const client_result r = run({"status", "--json", "--config_path=" + conf()});
  ASSERT_EQ(r.status, 0) << r.err;
  json_error_t error{};
  json_ptr doc(json_loads(r.out.c_str(), 0, &error));
  ASSERT_TRUE(doc) << r.out;
  json_t *d = json_object_get(doc.get(), "daemon");
  EXPECT_TRUE(json_is_true(json_object_get(d, "running")));
  EXPECT_EQ(json_integer_value(json_object_get(d, "pid")), daemon->pid());
  json_t *apps = json_object_get(doc.get(), "apps");
  // The size is checked before entry 1 is read. The daemon is expected to have kept the two apps
  // from SetUp in their order, the main one first.
  ASSERT_EQ(json_array_size(apps), 2u) << r.out;
  EXPECT_EQ(kivo_json_get_string(json_array_get(apps, 1), "name"), "web");
  EXPECT_EQ(json_array_size(json_object_get(doc.get(), "pending")), 0u);
  json_t *completed = json_array_get(json_object_get(doc.get(), "completed"), 0);
  EXPECT_EQ(kivo_json_get_integer(completed, "id"), 9);
  EXPECT_EQ(kivo_json_get_string(completed, "status"), "ERROR");
  // The status_time lies far in the past, so the age must exceed one day of 86400 seconds; an
  // exact value would depend on when the test runs.
  EXPECT_GT(kivo_json_get_integer(completed, "seconds_in_status"), 86400);
  EXPECT_EQ(kivo_json_get_string(completed, "error_msg"), "App \"db\" not exist");
}

TEST_F(Status, RefusesWhatCannotBeRead) {
  // Only tasks.json is cut short. The apps.json from SetUp stays valid, so the error must name the
  // right file.
  write_file(conf("tasks.json"), "{\"pending\": [");
  client_result r = run({"status", "--install_path", root()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("the state cannot be read: " + conf("tasks.json") + " is not valid JSON"));
  r = run({"status", "--install_path", root() + "/elsewhere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("apps.json does not exist"));
  // No path is given, so the unknown argument has to be reported before status looks for any
  // state.
  r = run({"status", "--verbose"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("status: unknown argument: --verbose"));
  // A query about a directory that does not exist must not create it.
  EXPECT_FALSE(exists(root() + "/elsewhere"));
}

TEST_F(Status, NeedsRoot) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to become another user";
  }
  // The groups are dropped first and the user id last, because a process that has given up root
  // may no longer change its groups. The && chain stops at the first failure and returns -1. The
  // planted files are valid, so the refusal is due to the user alone.
  const client_result r = run({"status", "--install_path", root()}, [] {
    return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                   setresuid(65534, 65534, 65534) == 0
               ? 0
               : -1;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("status needs root"));
}

}  // namespace
}  // namespace kivo::test
