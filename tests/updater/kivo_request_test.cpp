#include "kivo_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "child_process.h"
#include "exchange_fixture.h"
#include "kivo_json.h"
#include "kivo_task_intake.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns void because GoogleTest's fatal assertions need that. A failed ASSERT_TRUE leaves this
// helper but not the calling test.
void add_app(const char *name, const char *version, bool is_main, int32_t flags) {
  std::unique_ptr<kivo_app> app = kivo_app_create_new(name, version, nullptr);
  ASSERT_TRUE(app);
  app->is_main = is_main;
  app->flags = flags;
  kivo_app_list_add(std::move(app), true);
}

// Puts a task straight into a list, past the intake, so a test can pick any id and status. Tasks
// go to the tail, so the order of calls is the order in the report body. Without error_msg the
// field stays unset, which ReportBody tells apart from a text.
void add_task(kivo_list<kivo_task> *list, int32_t id, int32_t action, int32_t status,
              int64_t status_time, const char *error_msg = nullptr) {
  auto task = std::make_unique<kivo_task>();
  task->app_name = "app";
  task->id = id;
  task->action = action;
  task->status = status;
  task->status_time = status_time;
  if (error_msg != nullptr) {
    task->error_msg = error_msg;
  }
  kivo_list_tail_add(list, std::move(task), true);
}

std::string check_payload() {
  kivo_dynamic_buffer_ptr b = kivo_check_update_payload_build();
  return b ? std::string(kivo_dynamic_buffer_data(b.get())) : "<none>";
}

// Builds the report body with both list mutexes held, pending first and then completed. The guards
// last until the text has been copied out, so the two arrays show the lists at one moment.
std::string report_payload() {
  std::lock_guard p(kivo_pending_task_list->mutex);
  std::lock_guard c(kivo_completed_task_list->mutex);
  kivo_dynamic_buffer_ptr b = report_tasks_payload_build();
  return b ? std::string(kivo_dynamic_buffer_data(b.get())) : "<none>";
}

// Collects the received tasks in list order. The pointers still belong to the list nodes, so they
// must not be used after the list is reset, processed or destroyed.
std::vector<const kivo_proto_task *> received() {
  std::vector<const kivo_proto_task *> out;
  for (auto *n = kivo_proto_task_list->head.get(); n != nullptr; n = n->next) {
    out.push_back(n->data.get());
  }
  return out;
}

using RequestPayloadTest = StateTest;

// Bodies are compared as exact text, since the signature is made over these bytes. An empty app
// list still gives a body with an empty array, and is_main goes out as 1 or 0, not as true or
// false.
TEST_F(RequestPayloadTest, CheckBody) {
  EXPECT_EQ(check_payload(), "{\"apps\":[]}");
  add_app("KIVO_X64_LINUX", "645", true, 0);
  EXPECT_EQ(check_payload(),
            R"({"apps":[{"name":"KIVO_X64_LINUX","version":"645","is_main":1,"flags":0}]})");
  // The flags go out as one decimal number: 2 | 8 is 10.
  add_app("web", "1.2.3", false, 2 | 8);
  EXPECT_EQ(check_payload(),
            R"({"apps":[{"name":"KIVO_X64_LINUX","version":"645","is_main":1,)"
            R"("flags":0},{"name":"web","version":"1.2.3","is_main":0,"flags":10}]})");
}

// Quote, backslash and tab must come out escaped, while the two UTF-8 bytes C3 A9 pass through
// unchanged.
TEST_F(RequestPayloadTest, CheckBodyEscapesNames) {
  add_app("a\"b\\c", "1\t\xc3\xa9", false, 0);
  const std::string body = check_payload();
  // The literal is split because a raw string does not interpret \x escapes; the two bytes need an
  // ordinary literal between the raw ones.
  EXPECT_EQ(body, R"({"apps":[{"name":"a\"b\\c","version":"1\t)"
                  "\xc3\xa9"
                  R"(","is_main":0,"flags":0}]})");
  // Parsing the body back shows that the escapes restore the name, and the size of 1 shows that
  // the quote in it did not open a further top-level member.
  json_ptr doc(json_loads(body.c_str(), 0, nullptr));
  ASSERT_TRUE(doc);
  json_t *app = json_array_get(json_object_get(doc.get(), "apps"), 0);
  EXPECT_STREQ(json_string_value(json_object_get(app, "name")), "a\"b\\c");
  EXPECT_EQ(json_object_size(doc.get()), 1u);
}

// Pins which members go out for which status. A pending task with status 0 has no status_time, one
// with status 4 has it. An error text is sent for completed tasks with status -1, but not for the
// pending task 8 nor for task 10 with status -4.
TEST_F(RequestPayloadTest, ReportBody) {
  EXPECT_EQ(report_payload(), R"({"pending":[],"completed":[]})");
  add_task(kivo_pending_task_list.get(), 7, 1, 0, 1700000000);
  EXPECT_EQ(report_payload(), R"({"pending":[{"id":7,"action":1,"status":0}],"completed":[]})");
  add_task(kivo_pending_task_list.get(), 8, 2, 4, 1700000001, "not sent for pending");
  // Tasks with a negative id, here -1 and later -3 in the completed list, are left out of the
  // report.
  add_task(kivo_pending_task_list.get(), -1, 1, 4, 5);
  add_task(kivo_completed_task_list.get(), 9, 2, -1, 1700000002,
           "Try to uninstall an app that doesn't exist");
  add_task(kivo_completed_task_list.get(), 10, 1, -4, 1700000003, "Download failed");
  // Status -1 without a text still gets the member, as an empty string.
  add_task(kivo_completed_task_list.get(), 11, 1, -1, 1700000004);
  add_task(kivo_completed_task_list.get(), 12, 1, -1, 1700000005, "quote \" and \\ and \n");
  add_task(kivo_completed_task_list.get(), -3, 1, 1, 6);
  // The space after "status_time": belongs to the expected bytes; the other members have none.
  EXPECT_EQ(report_payload(),
            R"({"pending":[{"id":7,"action":1,"status":0},)"
            R"({"id":8,"action":2,"status":4,"status_time": 1700000001}],"completed":[)"
            R"({"id":9,"action":2,"status":-1,"status_time": 1700000002,)"
            R"("error_msg":"Try to uninstall an app that doesn't exist"},)"
            R"({"id":10,"action":1,"status":-4,"status_time": 1700000003},)"
            R"({"id":11,"action":1,"status":-1,"status_time": 1700000004,"error_msg":""},)"
            R"({"id":12,"action":1,"status":-1,"status_time": 1700000005,)"
            R"("error_msg":"quote \" and \\ and \n"}]})");
  json_ptr doc(json_loads(report_payload().c_str(), 0, nullptr));
  EXPECT_TRUE(doc);
}

// ---------------------------------------------------------------------------------------------
// Reply parsing

struct ParseCase {
  const char *name;
  const char *reply;
  int result;
  // Length of the received list after the call. It can be above zero even when the result is -1,
  // because tasks ahead of a bad element stay.
  size_t appended;
  // An empty text is found in every log, so such a row checks the result, the count and the
  // absence of "no tasks".
  const char *log;  // expected in the log; "" for nothing in particular
};

const ParseCase kParseCases[] = {
    {"null tasks", R"({"tasks":null})", 0, 0, "no tasks"},
    {"empty tasks", R"({"tasks":[]})", 0, 0, ""},
    {"no tasks member", R"({"other":[]})", -1, 0, "error: on line 1: tasks is not array"},
    {"tasks object", R"({"tasks":{}})", -1, 0, "tasks is not array"},
    {"not json", "tasks: none", -1, 0, "error: on line 1: "},
    {"id missing", R"({"tasks":[{"app_name":"a","action":2}]})", -1, 0, "id is not integer"},
    {"id string", R"({"tasks":[{"id":"1","app_name":"a","action":2}]})", -1, 0,
     "id is not integer"},
    {"app_name number", R"({"tasks":[{"id":1,"app_name":5,"action":2}]})", -1, 0,
     "app_name is not string"},
    {"action missing", R"({"tasks":[{"id":1,"app_name":"a"}]})", -1, 0, "action is not integer"},
    {"action float", R"({"tasks":[{"id":1,"app_name":"a","action":1.0}]})", -1, 0,
     "action is not integer"},
    {"install without version", R"({"tasks":[{"id":1,"app_name":"a","action":1,"app_src":"s"}]})",
     -1, 0, "app_target_version is not string"},
    {"action 5 needs install members", R"({"tasks":[{"id":1,"app_name":"a","action":5}]})", -1, 0,
     "app_target_version is not string"},
    {"uninstall without version or src", R"({"tasks":[{"id":1,"app_name":"a","action":2}]})", 0, 1,
     ""},
    {"bad element after good ones",
     R"({"tasks":[{"id":1,"app_name":"a","action":2},)"
     R"({"id":2,"app_name":"b","action":1,"app_target_version":"1","app_src":"https://s"},)"
     R"({"id":3,"app_name":"c","action":1,"app_target_version":"1","app_src":5},)"
     R"({"id":4,"app_name":"d","action":2}]})",
     -1, 2, "app_src is not string"},
    {"unsafe app name", R"({"tasks":[{"id":1,"app_name":"../etc","action":2}]})", -1, 0,
     "app_name is not a safe name"},
    {"unsafe version",
     R"({"tasks":[{"id":1,"app_name":"a","action":1,"app_target_version":"1/../../x",)"
     R"("app_src":"s"}]})",
     -1, 0, "app_target_version is not a safe name"},
    {"empty app name", R"({"tasks":[{"id":1,"app_name":"","action":0}]})", -1, 0,
     "refusing unsafe app name"},
    // Names and addresses hold no control character: logged, it could start a forged line.
    {"app name with newline", R"({"tasks":[{"id":1,"app_name":"a\nERROR[4]: x","action":2}]})", -1,
     0, "app_name is not a safe name"},
    {"version with escape",
     R"({"tasks":[{"id":1,"app_name":"a","action":1,"app_target_version":"1\u001b[2J",)"
     R"("app_src":"s"}]})",
     -1, 0, "app_target_version is not a safe name"},
    {"src with carriage return",
     R"({"tasks":[{"id":1,"app_name":"a","action":1,"app_target_version":"1",)"
     R"("app_src":"https://s\r"}]})",
     -1, 0, "app_src holds a control character"},
};

using RequestParseTest = StateTest;

TEST_F(RequestParseTest, ReplyTable) {
  for (const ParseCase &c : kParseCases) {
    // Emptying the list for each row makes the size below count that row's tasks alone, and taking
    // the log drops what earlier rows wrote.
    kivo_proto_task_list_reset(true);
    take_log();
    EXPECT_EQ(kivo_check_update_recv_parse(c.reply, strlen(c.reply)), c.result) << c.name;
    EXPECT_EQ(received().size(), c.appended) << c.name;
    const std::string log = take_log();
    EXPECT_THAT(log, HasSubstr(c.log)) << c.name;
    // The "no tasks" line belongs to a null member. An empty array also succeeds with nothing
    // appended, yet must not log it.
    if (std::string(c.log) != "no tasks") {
      EXPECT_THAT(log, Not(HasSubstr("no tasks"))) << c.name;
    }
  }
}

// Covers how accepted members are converted and which ones are dropped, depending on the action.
TEST_F(RequestParseTest, StoredFields) {
  const char *reply =
      R"({"tasks":[{"id":4294967298,"app_name":"web","action":5,"app_target_version":"2.0",)"
      R"("app_src":"https://pkg.example","force":1,"extra":true},)"
      R"({"id":-5,"app_name":"db","action":2,"app_target_version":"9","app_src":"x","force":true}]})";
  // Earlier received tasks stay; the reply's tasks are appended after them.
  ASSERT_EQ(kivo_check_update_recv_parse(R"({"tasks":[{"id":1,"app_name":"old","action":0}]})", 48),
            0);
  ASSERT_EQ(kivo_check_update_recv_parse(reply, strlen(reply)), 0);
  auto tasks = received();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]->app_name, "old");
  // The id 4294967298 is 2^32 + 2; the stored 32-bit id is 2.
  EXPECT_EQ(tasks[1]->id, 2);
  // Action 5 in the reply is stored as 1, in line with the parse table, where 5 needs the same
  // members as an install.
  EXPECT_EQ(tasks[1]->action, 1);
  EXPECT_EQ(tasks[1]->target_version, "2.0");
  EXPECT_EQ(tasks[1]->src, "https://pkg.example");
  // The number 1 does not count as force; the JSON value true, as in the next task, does.
  EXPECT_FALSE(tasks[1]->force);
  EXPECT_EQ(tasks[2]->id, -5);
  EXPECT_EQ(tasks[2]->action, 2);
  // An uninstall keeps neither version nor source, even when the reply carries both.
  EXPECT_FALSE(tasks[2]->target_version.has_value());
  EXPECT_FALSE(tasks[2]->src.has_value());
  EXPECT_TRUE(tasks[2]->force);
}

// Tasks a check took from the server are on disk before the reply is done with: a stop before
// the intake loses none, and the intake empties the file only once tasks.json holds them.
TEST_F(RequestParseTest, ReceivedTasksSurviveAStopBeforeTheIntake) {
  const char *reply =
      R"({"tasks":[{"id":7,"app_name":"web","action":2},{"id":8,"app_name":"db","action":2},)"
      R"({"id":9,"app_name":"api","action":1,"app_target_version":"1","app_src":"https://s"}]})";
  ASSERT_EQ(kivo_check_update_recv_parse(reply, strlen(reply)), 0);
  const std::string file = dir / "etc/received_tasks.json";
  ASSERT_TRUE(exists(file));
  // A restart: the lists are gone; task 8 had reached tasks.json before the stop.
  kivo_task_destroy();
  // Fresh lists must exist before task 8 is added and before the saved tasks are loaded into them.
  ASSERT_EQ(kivo_task_init(), 0);
  auto eight = std::make_unique<kivo_task>();
  eight->id = 8;
  eight->app_name = "db";
  // Task 8 has to be pending before the load, because the load leaves out ids already there: of
  // the saved 7, 8 and 9 only 7 and 9 come back.
  kivo_list_tail_add(kivo_pending_task_list.get(), std::move(eight), true);
  kivo_proto_task_load_from_config();
  auto tasks = received();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]->id, 7);
  EXPECT_EQ(tasks[0]->action, KIVO_TASK_ACTION_UNINSTALL);
  EXPECT_EQ(tasks[1]->id, 9);
  EXPECT_EQ(tasks[1]->target_version, "1");
  EXPECT_EQ(tasks[1]->src, "https://s");

  kivo_proto_task_list_process();
  EXPECT_TRUE(received().empty());
  // The file may remain, but it must hold no task any more. The second load below confirms this
  // from the reader's side: a further restart would not take the same tasks in again.
  EXPECT_THAT(read_file(file), Not(HasSubstr("\"id\"")));
  kivo_proto_task_load_from_config();
  EXPECT_TRUE(received().empty());
}

// The received list holds at most 1,000 tasks, each id once, however often a server repeats a
// reply of many tasks.
TEST_F(RequestParseTest, ReceivedListIsBoundedAndHoldsEachIdOnce) {
  std::string reply = R"({"tasks":[)";
  for (int id = 1; id <= 1500; ++id) {
    reply += id == 1 ? "" : ",";
    reply += R"({"id":)";
    reply += std::to_string(id);
    reply += R"(,"app_name":"app)";
    reply += std::to_string(id);
    reply += R"(","action":2})";
  }
  reply += "]}";
  for (int check = 0; check < 3; ++check) {
    SCOPED_TRACE(check);
    take_log();
    EXPECT_EQ(kivo_check_update_recv_parse(reply.data(), reply.size()), 0);
    EXPECT_EQ(kivo_proto_task_list->count, KIVO_PROTO_TASK_LIST_MAX);
    const std::string log = take_log();
    EXPECT_EQ(count_of(log, "ERROR"), 1u) << log.substr(0, 2000);
    EXPECT_THAT(log, HasSubstr("500 tasks of the reply dropped"));
  }
  auto tasks = received();
  EXPECT_EQ(tasks.front()->id, 1);
  EXPECT_EQ(tasks.back()->id, 1000);
  // Once the list has room, a repeated id is still not appended twice.
  kivo_proto_task_list_reset(true);
  const char *twice =
      R"({"tasks":[{"id":3,"app_name":"a","action":2},{"id":3,"app_name":"a","action":2}]})";
  EXPECT_EQ(kivo_check_update_recv_parse(twice, strlen(twice)), 0);
  EXPECT_EQ(kivo_proto_task_list->count, 1u);
}

// ---------------------------------------------------------------------------------------------
// Settings

class SettingsTest : public ExchangeTest {
 protected:
  // GTEST_SKIP returns from this function alone. GoogleTest then leaves out the test body, but a
  // derived SetUp carries on and has to ask IsSkipped() itself.
  void SetUp() override {
    ExchangeTest::SetUp();
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: the settings file must be owned by root";
    }
  }
};

// Each refusal must return -1 and name the file and the reason without showing the key. The cases
// after the loop start from an accepted file and change its owner, then put a link in its place.
TEST_F(SettingsTest, Table) {
  struct Case {
    const char *name;
    const char *content;  // nullptr: no file
    mode_t mode;
    const char *log;
  };
  // Modes are octal: 0640 adds reading for the group and 0602 writing for others, and either extra
  // bit is enough for a refusal. The row cut inside the key matters for secrecy, as jansson's own
  // error text can quote the input near the fault. A trailing slash is refused because request
  // paths, which begin with a slash, are appended to this address.
  const Case cases[] = {
      {"missing", nullptr, 0600, "server.json missing"},
      {"group readable", R"({"server_url":"https://h","signing_key":"SECRETKEY1234"})", 0640,
       "must be owned by root with mode 0600"},
      {"others writable", R"({"server_url":"https://h","signing_key":"SECRETKEY1234"})", 0602,
       "mode 0602"},
      {"not json", "server_url=https://h", 0600,
       "is not valid JSON: invalid syntax at line 1, column 6"},
      {"cut in the key", R"({"server_url":"https://h","signing_key":"SECRETKEY12)", 0600,
       "is not valid JSON: premature end of input at line 1, column "},
      {"not an object", R"(["SECRETKEY1234"])", 0600, "is not a JSON object"},
      {"no url", R"({"signing_key":"SECRETKEY1234"})", 0600, "\"server_url\" must be"},
      {"trailing slash", R"({"server_url":"https://h/","signing_key":"SECRETKEY1234"})", 0600,
       "no trailing"},
      {"other scheme", R"({"server_url":"ftp://h","signing_key":"SECRETKEY1234"})", 0600,
       "\"server_url\" must be"},
      // Check replies are not signed: plain HTTP would let anyone on the path hand out tasks.
      {"plain http", R"({"server_url":"http://h","signing_key":"SECRETKEY1234"})", 0600,
       "\"server_url\" must be an HTTPS address"},
      {"no key", R"({"server_url":"https://h"})", 0600, "\"signing_key\" must be"},
      {"empty ca", R"({"server_url":"https://h","signing_key":"SECRETKEY1234","ca_file":""})", 0600,
       "\"ca_file\" must be"},
  };
  for (const Case &c : cases) {
    // Removes the previous row's file, so the row without content really finds none and no mode
    // carries over.
    unlink(settings_path().c_str());
    if (c.content != nullptr) {
      write_file(settings_path(), c.content);
      // Set explicitly, since the mode a new file gets also depends on the umask.
      ASSERT_EQ(chmod(settings_path().c_str(), c.mode), 0);
    }
    take_log();
    kivo_server_settings s;
    EXPECT_EQ(kivo_server_settings_load(settings_path(), s), -1) << c.name;
    const std::string log = take_log();
    EXPECT_THAT(log, HasSubstr(c.log)) << c.name;
    EXPECT_THAT(log, HasSubstr(settings_path())) << c.name;
    // Looks for the start shared by the keys in the table, so the shortened key of the cut row is
    // caught as well.
    EXPECT_THAT(log, Not(HasSubstr("SECRETKEY"))) << c.name;
  }
  write_file(settings_path(),
             R"({"server_url":"https://h:8443","signing_key":"SECRETKEY1234","ca_file":"/c.pem"})");
  kivo_server_settings s;
  ASSERT_EQ(kivo_server_settings_load(settings_path(), s), 0);
  EXPECT_EQ(s.server_url, "https://h:8443");
  EXPECT_EQ(s.signing_key, "SECRETKEY1234");
  EXPECT_EQ(s.ca_file, "/c.pem");
  // Not owned by root: refused.
  ASSERT_EQ(chown(settings_path().c_str(), 1, 1), 0);
  // Content and mode are those just accepted, which leaves the changed owner as the ground for
  // refusal.
  EXPECT_EQ(kivo_server_settings_load(settings_path(), s), -1);
  EXPECT_THAT(take_log(), HasSubstr("owner 1"));
  // A link is not followed.
  ASSERT_EQ(unlink(settings_path().c_str()), 0);
  write_file(dir / "elsewhere.json", R"({"server_url":"https://h","signing_key":"K"})");
  // The link's target gets mode 0600 so that its permissions cannot be what makes the load fail.
  ASSERT_EQ(chmod((dir / "elsewhere.json").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir / "elsewhere.json").c_str(), settings_path().c_str()), 0);
  EXPECT_EQ(kivo_server_settings_load(settings_path(), s), -1);
}

// ---------------------------------------------------------------------------------------------
// Exchanges against the reference server, in process

class ServerExchangeTest : public SettingsTest {
 protected:
  // Leaves early if the base class skipped, so no server is started for a test that will not run.
  // The single app registered at the end fixes the check body that later tests expect byte for
  // byte.
  void SetUp() override {
    SettingsTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    ASSERT_TRUE(start_server());
    write_good_settings();
    add_app("KIVO_X64_LINUX", "645", true, 0);
  }
  // Steers and questions the reference server on behalf of kNodeId: queueing tasks, choosing the
  // status for reports, and reading back what was received.
  std::string admin(const char *method, const std::string &what, const std::string &body = "") {
    return server->admin(method, kNodeId, what, body, ca.ca_cert);
  }
};

TEST_F(ServerExchangeTest, CheckSendsSignedBodyAndQueuesTasks) {
  admin("POST", "tasks",
        R"([{"id":21,"app_name":"web","action":1,"app_target_version":"2.0",)"
        R"("app_src":"https://127.0.0.1:1"},{"id":22,"app_name":"db","action":2}])");
  take_log();
  EXPECT_EQ(kivo_check_update_execute(), 0);
  // The server's answer is JSON that holds each recorded body as a string, which is why the quotes
  // expected below carry backslashes.
  const std::string checks = admin("GET", "checks");
  // The server accepted the signature with its own implementation and recorded the exact body.
  EXPECT_THAT(checks, HasSubstr(R"({\"apps\":[{\"name\":\"KIVO_X64_LINUX\",\"version\":\"645\",)"
                                R"(\"is_main\":1,\"flags\":0}]})"));
  EXPECT_TRUE(
      server->logged("POST /v1/upgrade/nodes/node-17/apps:check node=node-17 "
                     "status=200 apps=1 tasks=2"))
      << server->log();
  auto tasks = received();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]->id, 21);
  EXPECT_EQ(tasks[0]->target_version, "2.0");
  EXPECT_EQ(tasks[1]->app_name, "db");
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("check update url: " + server->base_url() +
                             "/v1/upgrade/nodes/node-17/apps:check"));
  EXPECT_THAT(log, Not(HasSubstr(kSigningKey)));
  // The tasks were handed out once: the next check gets none.
  EXPECT_EQ(kivo_check_update_execute(), 0);
  // The list is not emptied between checks, so the two tasks are those of the first check. A
  // renewed delivery would not change the size, since ids are kept once; the "no tasks" line is
  // what shows that the second reply was empty.
  EXPECT_EQ(received().size(), 2u);
  EXPECT_THAT(take_log(), HasSubstr("no tasks"));
}

TEST_F(ServerExchangeTest, WrongKeyIsRefusedByTheServer) {
  // Replaces the good settings before the first exchange, so no URL has been cached yet and none
  // needs to be destroyed.
  write_settings(server->base_url(), "Q2w3E4r5T6y7U8i9XXXX", ca.ca_cert);
  take_log();
  EXPECT_EQ(kivo_check_update_execute(), -1);
  EXPECT_THAT(take_log(), HasSubstr("curl_cmd_dynamic_buffer failed, ret: 401"));
  EXPECT_TRUE(server->logged("status=401 signature wrong")) << server->log();
}

TEST_F(ServerExchangeTest, NothingSentWithoutTrustOrSettingsOrNode) {
  // A server whose certificate comes from another authority gets no request.
  write_settings(server->base_url(), kSigningKey, other.ca_cert);
  EXPECT_EQ(kivo_check_update_execute(), -1);
  EXPECT_EQ(kivo_report_tasks_execute(), -1);
  // Two handshakes are expected to fail, one for the check and one for the report.
  EXPECT_TRUE(server->logged("TLS handshake failed", 2)) << server->log();
  // Drops what the exchanges above kept from the settings, so that the next one reads the
  // rewritten file.
  kivo_request_url_destroy();
  // Settings readable by others: nothing is sent, and the exchange fails at each turn.
  write_settings(server->base_url(), kSigningKey, ca.ca_cert, 0644);
  take_log();
  EXPECT_EQ(kivo_check_update_execute(), -1);
  EXPECT_EQ(kivo_report_tasks_execute(), -1);
  std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("must be owned by root with mode 0600"));
  EXPECT_THAT(log, HasSubstr("kivo_check_update_url_init failed"));
  // No node identifier yet.
  write_good_settings();
  // The settings are right again at this point, so the missing node identifier alone must stop the
  // URL from being built.
  kivo_option_info->node_id.reset();
  EXPECT_EQ(kivo_check_update_execute(), -1);
  EXPECT_THAT(take_log(), HasSubstr("kivo_check_update_url_init failed"));
  // The server's log reaches back to the start of the test, so this covers all the refusals above.
  // It has to come before the last check, which does leave an apps:check line.
  EXPECT_THAT(server->log(), Not(HasSubstr("apps:check")));
  EXPECT_THAT(server->log(), Not(HasSubstr("PATCH")));
  // Once the settings are right and the node is known, the same process goes on.
  kivo_option_info->node_id = kNodeId;
  EXPECT_EQ(kivo_check_update_execute(), 0);
}

// A completed task may be forgotten only once the server has confirmed it; otherwise its outcome
// would be lost. A report refused with 500 therefore keeps the list, and the next one sends it
// again.
TEST_F(ServerExchangeTest, ReportEmptiesCompletedOnlyOn200) {
  add_task(kivo_pending_task_list.get(), 7, 1, 0, 1);
  add_task(kivo_completed_task_list.get(), 9, 2, -1, 1700000002, "App not exist");
  const std::string body =
      R"({"pending":[{"id":7,"action":1,"status":0}],"completed":[{"id":9,"action":2,)"
      R"("status":-1,"status_time": 1700000002,"error_msg":"App not exist"}]})";
  admin("PUT", "report-status", R"({"status":500})");
  EXPECT_EQ(kivo_report_tasks_execute(), -1);
  EXPECT_EQ(kivo_completed_task_list->count, 1u);
  EXPECT_THAT(take_log(), HasSubstr("curl_cmd_dynamic_buffer failed, ret: 500"));
  admin("PUT", "report-status", R"({"status":200})");
  EXPECT_EQ(kivo_report_tasks_execute(), 0);
  EXPECT_EQ(kivo_completed_task_list->count, 0u);
  // Pending tasks are reported too, but a confirmed report does not remove them.
  EXPECT_EQ(kivo_pending_task_list->count, 1u);
  json_ptr reports(json_loads(admin("GET", "reports").c_str(), 0, nullptr));
  ASSERT_EQ(json_array_size(reports.get()), 2u);
  // The server recorded the refused report as well as the accepted one. Equal bodies show that the
  // retry left nothing out.
  for (size_t i = 0; i < 2; ++i) {
    json_t *r = json_array_get(reports.get(), i);
    EXPECT_EQ(json_string_value(json_object_get(r, "body")), body) << i;
  }
  // The task store now holds only the pending task.
  json_ptr store(json_load_file(tasks_json().c_str(), 0, nullptr));
  ASSERT_TRUE(store);
  EXPECT_EQ(json_array_size(json_object_get(store.get(), "pending")), 1u);
  EXPECT_EQ(json_array_size(json_object_get(store.get(), "completed")), 0u);
}

TEST_F(ServerExchangeTest, ChecksFromTwoThreads) {
  // The exchanges in these tests return 0 or -1, so a -2 left over would mean that a thread did
  // not store its result. No exchange has run before, so both threads may meet in the first-time
  // setup of the URL. Reading the results is sound only after both joins.
  int results[2] = {-2, -2};
  std::thread a([&] { results[0] = kivo_check_update_execute(); });
  std::thread b([&] { results[1] = kivo_check_update_execute(); });
  a.join();
  b.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
}

TEST_F(ServerExchangeTest, OversizedReplyFailsTheCheck) {
  // Spaces between the brackets keep this valid JSON with an empty task list, so its size of over
  // 17 MiB is the one reason to refuse it. It is declared before the server because the handler
  // refers to it and must not outlive it.
  const std::string big = "{\"tasks\":[" + std::string(17 * 1024 * 1024, ' ') + "]}";
  CannedHttpServer canned(
      [&](const std::string &) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
               "\r\nConnection: close\r\n\r\n" + big;
      },
      ca);
  write_settings(canned.url(""), kSigningKey, ca.ca_cert);
  take_log();
  EXPECT_EQ(kivo_check_update_execute(), -1);
  // The transfer counts as failed with 0 although the status line said 200.
  EXPECT_THAT(take_log(), HasSubstr("curl_cmd_dynamic_buffer failed, ret: 0"));
  EXPECT_TRUE(received().empty());
}

// A reply whose body is cut after its status line (or never ends) fails the check and the report.
TEST_F(ServerExchangeTest, ReplyCutAfterTheStatusFailsCheckAndReport) {
  // The answer is chosen by the path prefix of the server URL: the handler runs on another thread.
  CannedHttpServer canned(
      [](const std::string &request) -> std::string {
        // The prefix stands right after the method in the request line, hence the space in the
        // search. This answer stops before the blank line that would end the headers.
        if (request.find(" /head-only/") != std::string::npos) {
          return "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n";
        }
        // Promises 4,000 bytes and sends 9.
        return "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n{\"tasks\":";
      },
      ca);
  // Gives the report something to lose: a cut answer with status 200 must not count as
  // confirmation.
  add_task(kivo_completed_task_list.get(), 9, 1, 1, 1700000002);
  for (const char *prefix : {"/cut-body", "/head-only"}) {
    // Without this the second round would go on using the URL built for the first prefix.
    kivo_request_url_destroy();
    write_settings(canned.url(prefix), kSigningKey, ca.ca_cert);
    take_log();
    EXPECT_EQ(kivo_check_update_execute(), -1) << prefix;
    std::string log = take_log();
    EXPECT_THAT(log, HasSubstr("curl_cmd_dynamic_buffer failed, ret: 0")) << prefix;
    EXPECT_THAT(log, Not(HasSubstr("no tasks")));
    EXPECT_EQ(kivo_report_tasks_execute(), -1) << prefix;
    EXPECT_EQ(kivo_completed_task_list->count, 1u) << "completed tasks are kept";
  }
  // Two prefixes with one check and one report each make 4 requests, so a failed exchange is not
  // repeated by itself.
  EXPECT_EQ(canned.requests().size(), 4u);
}

// What the server sends is logged on one line, its controls escaped, and only its first 4 KiB.
TEST_F(ServerExchangeTest, ReplyTextCannotForgeLogLines) {
  const std::string big(10 * 1024 * 1024, 'x');
  CannedHttpServer canned(
      [&big](const std::string &request) {
        // The default body holds a real line break followed by text shaped like a log line of its
        // own.
        const std::string body = request.find(" /big/") != std::string::npos
                                     ? big
                                     : "oops\n2026-12-16 10:00:00 main 1 ERROR[4]: forged";
        return "HTTP/1.1 500 X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
      },
      ca);
  write_settings(canned.url("/forged"), kSigningKey, ca.ca_cert);
  take_log();
  EXPECT_EQ(kivo_check_update_execute(), -1);
  std::string log = take_log();
  // The expected text has a backslash and an n where the body had a line break; the next check
  // makes sure the forged text does not begin a line.
  EXPECT_THAT(log, HasSubstr("recv: oops\\n2026-12-16 10:00:00 main 1 ERROR[4]: forged\n"));
  EXPECT_THAT(log, Not(HasSubstr("\n2026-12-16 10:00:00 main 1 ERROR[4]: forged")));
  kivo_request_url_destroy();
  write_settings(canned.url("/big"), kSigningKey, ca.ca_cert);
  EXPECT_EQ(kivo_check_update_execute(), -1);
  log = take_log();
  EXPECT_THAT(log,
              HasSubstr("recv: " + std::string(4096, 'x') + "... (cut, 10485760 bytes in all)\n"));
  // The shown part takes 4,096 of these bytes, so a second copy of it elsewhere in the log would
  // break the limit.
  EXPECT_LT(log.size(), 8192u);
}

// The signature line shows only the signature's start: with the body it would give the key away.
TEST_F(ServerExchangeTest, SignatureLineShowsOnlyItsStart) {
  take_log();
  EXPECT_EQ(kivo_check_update_execute(), 0);
  const std::string body =
      R"({"apps":[{"name":"KIVO_X64_LINUX","version":"645","is_main":1,"flags":0}]})";
  // Computed here from the same body and key that the check uses, so its beginning can be compared
  // with the logged one.
  const std::string signature = reference_signature(body, kSigningKey);
  ASSERT_EQ(signature.size(), 64u);
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("signature: " + signature.substr(0, 8) + "...\n"));
  // Nine characters are one more than the line may show. Searching the whole log for them also
  // rules out the full signature in some other line.
  EXPECT_THAT(log, Not(HasSubstr(signature.substr(0, 9))));
}

// A node identifier with ":" and "@" goes out as it is, and the server finds the node by it.
TEST_F(ServerExchangeTest, NodeNamesKeepPathMarks) {
  kivo_option_info->node_id = "edge:7@site+1";
  // Calls the server directly because the admin() helper is tied to kNodeId.
  server->admin("POST", "edge:7@site+1", "tasks", R"([{"id":6,"app_name":"db","action":2}])",
                ca.ca_cert);
  EXPECT_EQ(kivo_check_update_execute(), 0);
  // The path must hold ":", "@" and "+" literally, not percent-encoded, and node= shows that the
  // server read the same identifier from it.
  EXPECT_THAT(server->log(),
              HasSubstr("POST /v1/upgrade/nodes/edge:7@site+1/apps:check node=edge:7@site+1 "
                        "status=200"));
  auto tasks = received();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]->id, 6);
}

}  // namespace
}  // namespace kivo::test
