// The daemon's health file and the verdict the status command draws from it.
#include "kivo_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <string>

#include "kivo_handle.h"
#include "kivo_json.h"
#include "kivo_status.h"
#include "test_support.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;

json_ptr load(const std::string &path) {
  return json_ptr(json_load_file(path.c_str(), 0, nullptr));
}

TEST(HealthFile, HoldsEveryFactAndStartsFreshWithEachDaemon) {
  TempDir dir;
  const std::string file = dir / KIVO_HEALTH_FILE;
  kivo_health_start(dir.path(), "/etc/kivo/kivo_monitor/node_info.json");
  json_ptr h = load(file);
  ASSERT_TRUE(h);
  EXPECT_EQ(json_integer_value(json_object_get(h.get(), "pid")), getpid());
  EXPECT_TRUE(json_is_null(json_object_get(h.get(), "node_id")));
  EXPECT_TRUE(json_is_null(json_object_get(h.get(), "last_check")));

  kivo_health_node_id("edge-7", "file");
  kivo_health_settings("https://mgmt.example", "");
  kivo_health_package_key("usable");
  kivo_health_exchange_done(kivo_health_exchange::check, 401, "HTTP 401");
  kivo_health_exchange_done(kivo_health_exchange::report, 200, "");
  h = load(file);
  ASSERT_TRUE(h);
  EXPECT_STREQ(json_string_value(json_object_get(h.get(), "node_id")), "edge-7");
  EXPECT_STREQ(json_string_value(json_object_get(h.get(), "node_id_source")), "file");
  EXPECT_STREQ(json_string_value(json_object_get(h.get(), "node_id_file")),
               "/etc/kivo/kivo_monitor/node_info.json");
  EXPECT_STREQ(json_string_value(json_object_get(h.get(), "server_url")), "https://mgmt.example");
  EXPECT_TRUE(json_is_null(json_object_get(h.get(), "settings_error")));
  EXPECT_STREQ(json_string_value(json_object_get(h.get(), "package_key")), "usable");
  const json_t *check = json_object_get(h.get(), "last_check");
  EXPECT_FALSE(json_is_true(json_object_get(check, "ok")));
  EXPECT_EQ(json_integer_value(json_object_get(check, "http_status")), 401);
  EXPECT_STREQ(json_string_value(json_object_get(check, "error")), "HTTP 401");
  EXPECT_GT(json_integer_value(json_object_get(check, "time")), 0);
  const json_t *report = json_object_get(h.get(), "last_report");
  EXPECT_TRUE(json_is_true(json_object_get(report, "ok")));
  EXPECT_TRUE(json_is_null(json_object_get(report, "error")));
  EXPECT_FALSE(exists(file + ".tmp")) << "written through a temporary file and a rename";
  // What the command client is answered with after a failed check.
  EXPECT_EQ(kivo_health_exchange_reason(kivo_health_exchange::check),
            "HTTP 401: the server refused the request signature: check signing_key in " +
                dir.path() + "/server.json");
  EXPECT_EQ(kivo_health_exchange_reason(kivo_health_exchange::report), "accepted");
  kivo_health_exchange_done(kivo_health_exchange::report, 0, "Could not resolve host: x");
  EXPECT_EQ(kivo_health_exchange_reason(kivo_health_exchange::report), "Could not resolve host: x");
  kivo_health_exchange_done(kivo_health_exchange::report, 500, "HTTP 500");
  EXPECT_EQ(kivo_health_exchange_reason(kivo_health_exchange::report), "HTTP 500");

  kivo_health_start(dir.path(), "/n");
  h = load(file);
  EXPECT_TRUE(json_is_null(json_object_get(h.get(), "last_check")))
      << "nothing of the earlier daemon stays";
}

struct verdict_case {
  const char *title;
  const char *health;  // the health file's members after "pid": 42 (nullptr: no file)
  bool running;
  const char *verdict;  // a part of the verdict
};

class Verdict : public ::testing::TestWithParam<verdict_case> {};

TEST_P(Verdict, SaysWhatIsWrongAndWhatToDo) {
  const verdict_case &c = GetParam();
  std::string text = R"({"config_path": "/etc/kivo/kivo_updater", "daemon": {"running": )" +
                     std::string(c.running ? "true, \"pid\": 42" : "false, \"pid\": null") +
                     "}, \"health\": ";
  text += c.health != nullptr
              ? std::string(R"({"pid": 42, "node_id_file": "/n.json", )") + c.health + "}"
              : "null";
  text += "}";
  json_error_t error{};
  json_ptr status(json_loads(text.c_str(), 0, &error));
  ASSERT_TRUE(status) << text << ": " << error.text;
  const std::string verdict = kivo_status_verdict(status.get());
  EXPECT_THAT(verdict, HasSubstr(c.verdict));
  if (std::string(c.verdict) == "healthy") {
    EXPECT_EQ(verdict, "healthy");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Verdict,
    ::testing::Values(
        verdict_case{"not_running", nullptr, false,
                     "not running: start it with systemctl start kivo_updater.service"},
        verdict_case{"no_health_file", nullptr, true, "has not written"},
        verdict_case{
            "settings_missing",
            R"("node_id": "n", "settings_error": "/etc/kivo/kivo_updater/server.json missing")",
            true,
            "server settings unusable: /etc/kivo/kivo_updater/server.json missing: fix "
            "/etc/kivo/kivo_updater/server.json"},
        verdict_case{"no_node_id", R"("node_id": null, "settings_error": null)", true,
                     "no node id: /n.json holds no \"node_id\" and --node_id is not given"},
        verdict_case{
            "signature_refused",
            R"("node_id": "n", "last_check": {"ok": false, "http_status": 401, "error": "HTTP 401"})",
            true,
            "server refused the signature (HTTP 401): check signing_key in "
            "/etc/kivo/kivo_updater/server.json"},
        verdict_case{
            "unreachable",
            R"("node_id": "n", "last_check": {"ok": false, "http_status": 0, "error": "Could not resolve host: x"})",
            true,
            "update check failed: Could not resolve host: x: check server_url and "
            "ca_file in /etc/kivo/kivo_updater/server.json"},
        verdict_case{
            "server_error",
            R"("node_id": "n", "last_check": {"ok": false, "http_status": 500, "error": "HTTP 500"})",
            true,
            "server answered HTTP 500 to the update check: check server_url in "
            "/etc/kivo/kivo_updater/server.json"},
        verdict_case{"key_unusable",
                     R"("node_id": "n", "package_key": "unusable", "last_check": null)", true,
                     "package key unusable"},
        verdict_case{"report_refused",
                     "\"node_id\": \"n\", \"last_check\": null, \"last_report\": {\"ok\": false, "
                     "\"http_status\": 404, \"error\": \"HTTP 404\"}",
                     true, "server answered HTTP 404 to the task report"},
        verdict_case{"no_check_yet", R"("node_id": "n", "last_check": null)", true,
                     "healthy (no update check yet)"},
        verdict_case{"healthy",
                     "\"node_id\": \"n\", \"package_key\": \"usable\", "
                     "\"last_check\": {\"ok\": true, \"http_status\": 200}",
                     true, "healthy"}),
    [](const auto &param_info) { return std::string(param_info.param.title); });

// The text an operator reads: every health fact on a line of its own, the pending tasks with their
// status and the time in it.
TEST(StatusText, ShowsEveryHealthFactAndThePendingTasks) {
  json_ptr status(json_loads(R"({
      "config_path": "/c", "daemon": {"running": true, "pid": 42},
      "verdict": "update check failed: Could not resolve host: x: check server_url",
      "health": {"pid": 42, "node_id": "edge-7", "node_id_source": "file",
                 "node_id_file": "/n.json", "server_url": "https://mgmt.example",
                 "package_key": "usable",
                 "last_check": {"time": 1, "ok": false, "http_status": 0,
                                "error": "Could not resolve host: x"},
                 "last_report": {"time": 1, "ok": false, "http_status": 401,
                                 "error": "HTTP 401"}},
      "apps": [],
      "pending": [{"id": 3, "app_name": "web", "target_version": "2.0", "action": "install",
                   "status": "DOWNLOADING", "seconds_in_status": 125, "error_msg": null}],
      "completed": []})",
                             0, nullptr));
  ASSERT_TRUE(status);
  TempDir dir;
  {
    kivo::c_handle<FILE, fclose> out(fopen((dir / "out").c_str(), "we"));
    ASSERT_TRUE(out);
    kivo_status_print(out.get(), status.get());
  }
  const std::string text = read_file(dir / "out");
  for (const char *line : {"daemon: running (pid 42) on /c\n",
                           "verdict: update check failed: Could not resolve host: x: check "
                           "server_url\n",
                           "node id: edge-7 (from /n.json)\n", "server: https://mgmt.example\n",
                           "package key: usable\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        "last update check: [-0-9]+ [:0-9]+, failed \\(no answer\\): Could not "
                        "resolve host: x\n"));
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        "last task report: [-0-9]+ [:0-9]+, failed \\(HTTP 401\\): HTTP 401\n"));
  EXPECT_THAT(text, HasSubstr("pending tasks (1):"));
  EXPECT_THAT(text, ::testing::ContainsRegex("3 +web +2.0 +install +DOWNLOADING +2m5s"));
}

}  // namespace
}  // namespace kivo::test
