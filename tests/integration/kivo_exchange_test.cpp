// The daemon as a child process against the reference management server on 127.0.0.1 over HTTPS,
// with certificate authorities made by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "kivo_json.h"
#include "kivo_server_fixture.h"
#include "test_support.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kDaemon = KIVO_BINARY_DIR "/updater/kivo_updater";
constexpr auto kDeadline = 90s;  // the first report comes 10 s after start; sanitizers are slow
constexpr const char *kKey = "Abcdefghij0123456789";
constexpr const char *kNode = "edge-0042";

class DaemonExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: the settings file must be owned by root";
    }
    ASSERT_TRUE(make_test_ca(dir.path(), "good", ca));
    ASSERT_TRUE(make_test_ca(dir.path(), "other", other));
    server = std::make_unique<ReferenceServer>(dir.path(), ca.server_cert, ca.server_key, kKey);
    ASSERT_TRUE(server->started());
    ASSERT_EQ(system(("mkdir -p " + conf()).c_str()), 0);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  }
  void TearDown() override {
    if (daemon) {
      daemon->signal(SIGTERM);
      auto status = daemon->wait(kDeadline);
      ASSERT_TRUE(status) << "daemon did not stop";
      EXPECT_EQ(exit_code(*status), 0) << daemon->stderr_text();
      EXPECT_THAT(daemon->stderr_text(), Not(HasSubstr("Sanitizer")));
      EXPECT_THAT(daemon->stderr_text(), Not(HasSubstr("runtime error")));
    }
  }

  std::string conf(const std::string &rel = "") const {
    return dir / ("root/etc/kivo/kivo_updater" + (rel.empty() ? "" : "/" + rel));
  }
  std::string log() const { return read_file(conf("kivo_updater.log")); }

  void write_settings(const std::string &ca_file, mode_t mode = 0600) {
    write_file(conf("server.json"), "{\"server_url\": \"" + server->base_url() +
                                        "\", \"signing_key\": \"" + kKey + "\", \"ca_file\": \"" +
                                        ca_file + "\"}");
    ASSERT_EQ(chmod(conf("server.json").c_str(), mode), 0);
  }
  void start() {
    daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{kDaemon, "--install_path", dir / "root", "--node_id", kNode,
                                 "--check_update_time", "1", "--reporte_task_time", "1"},
        dir / "out");
    ASSERT_TRUE(daemon->started());
  }
  std::string admin(const char *method, const std::string &what, const std::string &body = "") {
    return server->admin(method, kNode, what, body, ca.ca_cert);
  }
  // The bodies of the checks or reports the server recorded.
  std::vector<std::string> recorded(const std::string &what) {
    std::vector<std::string> out;
    json_ptr doc(json_loads(admin("GET", what).c_str(), 0, nullptr));
    for (size_t i = 0; i < json_array_size(doc.get()); ++i) {
      json_t *r = json_array_get(doc.get(), i);
      std::string body = json_string_value(json_object_get(r, "body"));
      if (what == "reports") {
        body += " -> " + std::to_string(json_integer_value(json_object_get(r, "status")));
      }
      out.push_back(body);
    }
    return out;
  }
  bool has_recorded(const std::string &what, const std::string &entry) {
    for (const auto &e : recorded(what)) {
      if (e == entry) {
        return true;
      }
    }
    return false;
  }

  TempDir dir;
  TestCa ca, other;
  std::unique_ptr<ReferenceServer> server;
  std::unique_ptr<ChildProcess> daemon;
};

TEST_F(DaemonExchange, CheckIsSignedAndCarriesTheInstalledApps) {
  write_settings(ca.ca_cert);
  admin("POST", "tasks", R"([{"id":5,"app_name":"web","action":2}])");
  start();
  const std::string body =
      R"({"apps":[{"name":"KIVO_X64_LINUX","version":"645","is_main":1,"flags":8}]})";
  EXPECT_TRUE(wait_until([&] { return has_recorded("checks", body); }, kDeadline))
      << server->log() << log();
  // Every check passed the server's own signature check: none was refused.
  const std::string server_log = server->log();
  EXPECT_THAT(server_log, HasSubstr("POST /v1/upgrade/nodes/edge-0042/apps:check node=edge-0042 "
                                    "status=200"));
  EXPECT_THAT(server_log, HasSubstr("tasks=1"));
  EXPECT_THAT(server_log, Not(HasSubstr("status=401")));
  EXPECT_THAT(log(), Not(HasSubstr(kKey)));
}

TEST_F(DaemonExchange, ReportEmptiesCompletedListOnlyOn200) {
  write_settings(ca.ca_cert);
  write_file(conf("tasks.json"),
             R"({"pending": [], "completed": [{"id": 31, "app_name": "web", "action": )"
             R"("uninstall", "status": "ERROR", "status_time": 1700000000, )"
             R"("error_msg": "App \"web\" not exist"}]})");
  admin("PUT", "report-status", R"({"status":500})");
  start();
  const std::string body = R"({"pending":[],"completed":[{"id":31,"action":2,"status":-1,)"
                           R"("status_time": 1700000000,"error_msg":"App \"web\" not exist"}]})";
  // Refused reports keep the completed task: it is sent again.
  ASSERT_TRUE(wait_until(
      [&] {
        auto reports = recorded("reports");
        return reports.size() >= 2 && reports[0] == body + " -> 500" &&
               reports[1] == body + " -> 500";
      },
      kDeadline))
      << server->log() << log();
  EXPECT_THAT(read_file(conf("tasks.json")), HasSubstr("\"id\": 31"));
  admin("PUT", "report-status", R"({"status":200})");
  ASSERT_TRUE(wait_until([&] { return has_recorded("reports", body + " -> 200"); }, kDeadline))
      << server->log();
  ASSERT_TRUE(wait_for_text(conf("kivo_updater.log"), "reset completed task list", kDeadline));
  EXPECT_TRUE(wait_until(
      [&] { return read_file(conf("tasks.json")).find("\"id\": 31") == std::string::npos; },
      kDeadline))
      << read_file(conf("tasks.json"));
}

TEST_F(DaemonExchange, ServerOfAnotherAuthorityGetsNoRequest) {
  write_settings(other.ca_cert);
  start();
  ASSERT_TRUE(
      wait_for_text(conf("kivo_updater.log"), "curl_cmd_dynamic_buffer failed, ret: 0", kDeadline))
      << log();
  EXPECT_THAT(server->log(), HasSubstr("TLS handshake failed"));
  EXPECT_THAT(server->log(), Not(HasSubstr("apps:check")));
}

TEST_F(DaemonExchange, SettingsWithWrongModeSendNothing) {
  write_settings(ca.ca_cert, 0644);
  start();
  ASSERT_TRUE(wait_for_text(
      conf("kivo_updater.log"),
      "server settings " + conf("server.json") + " must be owned by root with mode 0600",
      kDeadline))
      << log();
  ASSERT_TRUE(
      wait_for_text(conf("kivo_updater.log"), "kivo_check_update_url_init failed", kDeadline));
  EXPECT_THAT(server->log(), Not(HasSubstr("apps:check")));
  EXPECT_THAT(server->log(), Not(HasSubstr("TLS handshake")));
  EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonExchange, MissingSettingsKeepTheDaemonRunning) {
  start();
  ASSERT_TRUE(wait_for_text(conf("kivo_updater.log"), "server.json missing", kDeadline)) << log();
  EXPECT_TRUE(daemon->running());
  EXPECT_THAT(server->log(), Not(HasSubstr("apps:check")));
}

}  // namespace
}  // namespace kivo::test
