// The daemon as a child process against the reference management server on 127.0.0.1 over HTTPS,
// with certificate authorities made by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "kivo_json.h"
#include "kivo_server_fixture.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The same key goes to the reference server and into server.json, so signatures agree unless a
// test writes another one. One test searches the daemon's log for this text, so it must not be
// something that appears there for other reasons.
constexpr const char *kKey = "Abcdefghij0123456789";
constexpr const char *kNode = "edge-0042";

class DaemonExchange : public DaemonTest {
 protected:
  // The base SetUp comes first because everything after it uses dir and conf(). A skip or a failed
  // ASSERT here also keeps the test body from running, so the tests may rely on a started server.
  void SetUp() override {
    DaemonTest::SetUp();
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: the settings file must be owned by root";
    }
    // The server's certificate comes from ca. The second authority signs nothing the server uses;
    // it only serves as a ca_file that cannot vouch for this server.
    ASSERT_TRUE(make_test_ca(dir.path(), "good", ca));
    ASSERT_TRUE(make_test_ca(dir.path(), "other", other));
    server = std::make_unique<ReferenceServer>(dir.path(), ca.server_cert, ca.server_key, kKey);
    ASSERT_TRUE(server->started());
    // Tests put server.json and tasks.json here before the daemon has run, so the directory has to
    // exist already.
    std::filesystem::create_directories(conf());
  }

  // The default mode is the one the daemon demands; tests of the refusal pass 0644 or 0640. A
  // failed ASSERT_TRUE leaves only this helper, and the calling test goes on with the failure
  // recorded.
  void write_settings(const std::string &ca_file, mode_t mode = 0600) {
    ASSERT_TRUE(
        write_server_settings(conf("server.json"), server->base_url(), kKey, ca_file, mode));
  }
  // Periods of 1 let several checks and reports fall within one wait. This overload hides the base
  // class's start, so tests that need other arguments call DaemonTest::start by its full name.
  void start() {
    DaemonTest::start({"--install_path", root(), "--node_id", kNode, "--check_update_time", "1",
                       "--reporte_task_time", "1"});
  }
  // Uses ca's certificate whatever ca_file the daemon was given, so the test can steer the server
  // independently of the daemon's settings.
  std::string admin(const char *method, const std::string &what, const std::string &body = "") {
    return server->admin(method, kNode, what, body, ca.ca_cert);
  }
  // The bodies of the checks or reports the server recorded.
  std::vector<std::string> recorded(const std::string &what) {
    std::vector<std::string> out;
    // A reply that does not parse gives a null document, for which json_array_size returns 0. The
    // result is then an empty list, and a polling caller simply asks again.
    json_ptr doc(json_loads(admin("GET", what).c_str(), 0, nullptr));
    for (size_t i = 0; i < json_array_size(doc.get()); ++i) {
      json_t *r = json_array_get(doc.get(), i);
      std::string body = json_string_value(json_object_get(r, "body"));
      // A report also carries the status the server answered with, so one body sent twice can be
      // told apart: "{...} -> 500" and later "{...} -> 200".
      if (what == "reports") {
        body += " -> " + std::to_string(json_integer_value(json_object_get(r, "status")));
      }
      out.push_back(body);
    }
    return out;
  }
  // Compares whole entries, so key order and spacing count. Each call fetches the list anew, which
  // makes it usable as a wait_until condition.
  bool has_recorded(const std::string &what, const std::string &entry) {
    for (const auto &e : recorded(what)) {
      if (e == entry) {
        return true;
      }
    }
    return false;
  }

  TestCa ca, other;
  std::unique_ptr<ReferenceServer> server;
};

TEST_F(DaemonExchange, CheckIsSignedAndCarriesTheInstalledApps) {
  write_settings(ca.ca_cert);
  // Queued before the daemon starts, so that a check can already be answered with this task; the
  // "tasks=1" expected in the server's log comes from it.
  admin("POST", "tasks", R"([{"id":5,"app_name":"web","action":2}])");
  start();
  const std::string body =
      R"({"apps":[{"name":"KIVO_X64_LINUX","version":"645","is_main":1,"flags":8}]})";
  EXPECT_TRUE(wait_until([&] { return has_recorded("checks", body); }, kDaemonDeadline))
      << server->log() << log();
  // Every check passed the server's own signature check: none was refused.
  EXPECT_TRUE(
      server->logged("POST /v1/upgrade/nodes/edge-0042/apps:check node=edge-0042 status=200"))
      << server->log();
  EXPECT_TRUE(server->logged("tasks=1")) << server->log();
  EXPECT_THAT(server->log(), Not(HasSubstr("status=401")));
  EXPECT_THAT(log(), Not(HasSubstr(kKey)));
}

TEST_F(DaemonExchange, ReportEmptiesCompletedListOnlyOn200) {
  write_settings(ca.ca_cert);
  // The file names the action and status in words, while the report below carries numbers:
  // "uninstall" is sent as 2 and "ERROR" as -1. The app_name is not sent.
  write_file(conf("tasks.json"),
             R"({"pending": [], "completed": [{"id": 31, "app_name": "web", "action": )"
             R"("uninstall", "status": "ERROR", "status_time": 1700000000, )"
             R"("error_msg": "App \"web\" not exist"}]})");
  // Set before the start, so that even the first report is refused.
  admin("PUT", "report-status", R"({"status":500})");
  start();
  const std::string body = R"({"pending":[],"completed":[{"id":31,"action":2,"status":-1,)"
                           R"("status_time": 1700000000,"error_msg":"App \"web\" not exist"}]})";
  // Refused reports keep the completed task: it is sent again.
  ASSERT_TRUE(wait_until(
      [&] {
        // One fetch serves all three conditions, and the size is tested before the entries are
        // indexed. Looking at entries 0 and 1 shows that the second report repeats the first
        // unchanged.
        auto reports = recorded("reports");
        return reports.size() >= 2 && reports[0] == body + " -> 500" &&
               reports[1] == body + " -> 500";
      },
      kDaemonDeadline))
      << server->log() << log();
  EXPECT_THAT(read_file(conf("tasks.json")), HasSubstr("\"id\": 31"));
  admin("PUT", "report-status", R"({"status":200})");
  ASSERT_TRUE(
      wait_until([&] { return has_recorded("reports", body + " -> 200"); }, kDaemonDeadline))
      << server->log();
  ASSERT_TRUE(
      wait_for_text(conf("kivo_updater.log"), "reset completed task list", kDaemonDeadline));
  // The log line alone does not prove that the file has been rewritten, so the file is polled
  // separately.
  EXPECT_TRUE(wait_until(
      [&] { return read_file(conf("tasks.json")).find("\"id\": 31") == std::string::npos; },
      kDaemonDeadline))
      << read_file(conf("tasks.json"));
}

TEST_F(DaemonExchange, ServerOfAnotherAuthorityGetsNoRequest) {
  write_settings(other.ca_cert);
  start();
  // The 0 means that no HTTP status was received, unlike the 401 of a refused signature. Waiting
  // for this line also ensures an attempt was made before the server's log is searched for a
  // missing request.
  ASSERT_TRUE(wait_for_text(conf("kivo_updater.log"), "curl_cmd_dynamic_buffer failed, ret: 0",
                            kDaemonDeadline))
      << log();
  EXPECT_TRUE(server->logged("TLS handshake failed")) << server->log();
  EXPECT_THAT(server->log(), Not(HasSubstr("apps:check")));
  // The reason, with the server's host, is in the log, not only on the discarded standard error.
  EXPECT_THAT(log(), HasSubstr("curl_cmd_dynamic_buffer failed, ret: 0: 127.0.0.1: SSL certificate "
                               "problem: unable to get local issuer certificate"));
}

TEST_F(DaemonExchange, RefusedSignatureNamesTheSigningKey) {
  // Written directly because write_settings always uses kKey. The authority is the right one, so
  // the connection succeeds and only the signature can be refused.
  ASSERT_TRUE(
      write_server_settings(conf("server.json"), server->base_url(), "not-the-key", ca.ca_cert));
  start();
  ASSERT_TRUE(wait_for_text(conf("kivo_updater.log"),
                            "the management server 127.0.0.1 refused the request signature (HTTP "
                            "401): check \"signing_key\" in " +
                                conf("server.json"),
                            kDaemonDeadline))
      << log();
  EXPECT_THAT(log(), HasSubstr("curl_cmd_dynamic_buffer failed, ret: 401"));
  EXPECT_THAT(log(), Not(HasSubstr("not-the-key")));
}

TEST_F(DaemonExchange, UnreadableCaFileIsAnErrorAtStart) {
  const std::string missing = dir / "no-such-ca.pem";
  write_settings(missing);
  // With this period no update check comes due during the test, so the message has to come from
  // the start itself.
  DaemonTest::start(
      {"--install_path", root(), "--node_id", kNode, "--check_update_time", "2000000000"});
  ASSERT_TRUE(wait_for_text(
      conf("kivo_updater.log"),
      "ca_file " + missing + " of the server settings cannot be read: No such file or directory",
      kDaemonDeadline))
      << log();
  EXPECT_THAT(log(), HasSubstr("ERROR[4]: ca_file "));
}

TEST_F(DaemonExchange, SettingsWithWrongModeSendNothing) {
  write_settings(ca.ca_cert, 0644);
  start();
  ASSERT_TRUE(wait_for_text(
      conf("kivo_updater.log"),
      "server settings " + conf("server.json") + " must be owned by root with mode 0600",
      kDaemonDeadline))
      << log();
  // This failure shows that the daemon got as far as preparing a check. Without the wait, the
  // searches for missing requests below could pass merely because nothing had been tried yet.
  ASSERT_TRUE(wait_for_text(conf("kivo_updater.log"), "kivo_check_update_url_init failed",
                            kDaemonDeadline));
  EXPECT_THAT(server->log(), Not(HasSubstr("apps:check")));
  EXPECT_THAT(server->log(), Not(HasSubstr("TLS handshake")));
  EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonExchange, MissingSettingsKeepTheDaemonRunning) {
  start();
  ASSERT_TRUE(wait_for_text(conf("kivo_updater.log"), "server.json missing", kDaemonDeadline))
      << log();
  EXPECT_TRUE(daemon->running());
  EXPECT_THAT(server->log(), Not(HasSubstr("apps:check")));
}

TEST_F(DaemonExchange, UnsafeSettingsAreReportedAtStartNotAtTheFirstCheck) {
  // Group read permission alone is enough for a refusal.
  write_settings(ca.ca_cert, 0640);
  // A check period whose first turn lies beyond any test run.
  DaemonTest::start(
      {"--install_path", root(), "--node_id", kNode, "--check_update_time", "2000000000"});
  // The appearance of tasks.json serves as the sign that start-up has got far enough to stop the
  // daemon.
  ASSERT_TRUE(wait_until([&] { return exists(conf("tasks.json")); }, kDaemonDeadline));
  daemon.stop();
  std::string text = log();
  EXPECT_THAT(text, HasSubstr("server settings " + conf("server.json") +
                              " must be owned by root with mode 0600"));
  // Proves that the complaint above did not come from an update check.
  EXPECT_THAT(text, Not(HasSubstr("Check update start!")));
}

// A server that takes the check-in and never answers: SIGTERM ends the exchange and the daemon at
// once, not when the exchange's time-out runs out.
TEST_F(DaemonExchange, StopsAtOnceDuringAnUnansweredCheck) {
  std::atomic<bool> released{false};
  CannedHttpServer silent(
      [&released](const std::string &) {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!released && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(10ms);
        }
        return std::string();
      },
      ca);
  ASSERT_TRUE(write_server_settings(conf("server.json"), silent.url(""), kKey, ca.ca_cert));
  start();
  ASSERT_TRUE(wait_until([&] { return !silent.requests().empty(); }, kDaemonDeadline)) << log();
  daemon.stop(SIGTERM, 1s);
  released = true;
  EXPECT_THAT(log(), HasSubstr("Exited!"));
}

}  // namespace
}  // namespace kivo::test
