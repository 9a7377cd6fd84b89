#include "kivo_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state_fixture.h"

namespace kivo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The name is built from the id, so task(8, 0) is called "app8", which the lookup by name relies
// on. Members not set here keep their defaults; the exact-text test expects such a status to be
// written as WAIT.
std::unique_ptr<kivo_task> task(int32_t id, int32_t priority) {
  auto t = std::make_unique<kivo_task>();
  t->id = id;
  t->app_name = "app" + std::to_string(id);
  t->priority = priority;
  return t;
}

class TaskTest : public StateTest {
 protected:
  static std::vector<int32_t> ids(kivo_list<kivo_task> *list) {
    std::vector<int32_t> out;
    for (auto *n = list->head.get(); n != nullptr; n = n->next) {
      out.push_back(n->data->id);
    }
    return out;
  }
  // The log is drained after the file is written and before it is read, so a later take_log()
  // holds only what the load itself reported. The lists are not emptied here: a test that loads
  // more than once must reset them itself.
  void load(const std::string &text) {
    write_file(tasks_json(), text);
    take_log();
    kivo_get_task_from_config();
  }
  const kivo_task &pending(size_t i) {
    auto *n = kivo_pending_task_list->head.get();
    while (i-- > 0) {
      n = n->next;
    }
    return *n->data;
  }
};

// A higher priority goes nearer the head, and a new task goes behind those of equal priority. So 5
// (priority 50) lands after 2 and 3 but before 4 (priority 0), 6 (priority 90) becomes the head,
// and 7 (priority 0) goes behind 4.
TEST_F(TaskTest, PendingListIsOrderedByPriorityThenArrival) {
  for (auto [id, priority] : std::vector<std::pair<int, int>>{{1, 80}, {2, 50}, {3, 50}, {4, 0}}) {
    ASSERT_EQ(kivo_task_list_insert_pending(task(id, priority), true), 0);
  }
  ASSERT_EQ(kivo_task_list_insert_pending(task(5, 50), true), 0);
  ASSERT_EQ(kivo_task_list_insert_pending(task(6, 90), true), 0);
  ASSERT_EQ(kivo_task_list_insert_pending(task(7, 0), true), 0);
  EXPECT_THAT(ids(kivo_pending_task_list.get()), ElementsAre(6, 1, 2, 3, 5, 4, 7));
  EXPECT_EQ(kivo_task_list_insert_pending(nullptr, true), -1);
}

TEST_F(TaskTest, NamesOfStatusesAndActions) {
  EXPECT_STREQ(kivo_task_status_str(-8), "PRE_UNPACKING_FAILED");
  EXPECT_STREQ(kivo_task_status_str(-1), "ERROR");
  EXPECT_STREQ(kivo_task_status_str(0), "WAIT");
  EXPECT_STREQ(kivo_task_status_str(3), "MERGED");
  EXPECT_STREQ(kivo_task_status_str(10), "POST_REMOVING");
  // 10 and -8 are the outermost statuses with a name of their own. One step beyond either end
  // gives "ERROR", the same text as -1, so the text alone does not tell an unknown number from a
  // real error.
  EXPECT_STREQ(kivo_task_status_str(11), "ERROR");
  EXPECT_STREQ(kivo_task_status_str(-9), "ERROR");
  EXPECT_STREQ(kivo_task_action_str(0), "none");
  EXPECT_STREQ(kivo_task_action_str(1), "install");
  EXPECT_STREQ(kivo_task_action_str(2), "uninstall");
  EXPECT_STREQ(kivo_task_action_str(3), "none");
}

TEST_F(TaskTest, TaskWithoutOptionalMembersIsWrittenExactly) {
  auto t = task(7, 50);
  t->app_name = "web";
  t->action = KIVO_TASK_ACTION_UNINSTALL;
  t->status_time = 100;
  kivo_list_tail_add(kivo_pending_task_list.get(), std::move(t), true);
  ASSERT_EQ(kivo_task_save_to_config(true, true), 0);
  EXPECT_EQ(read_file(tasks_json()),
            "{\n"
            "    \"pending\": [\n"
            "        {\n"
            "            \"id\": 7,\n"
            "            \"app_name\": \"web\",\n"
            "            \"action\": \"uninstall\",\n"
            "            \"status\": \"WAIT\",\n"
            "            \"status_time\": 100,\n"
            "            \"priority\": 50\n"
            "        }\n"
            "    ],\n"
            "    \"completed\": []\n"
            "}");
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("saving task to config: " + tasks_json()));
  EXPECT_THAT(log, HasSubstr("save task to config success"));
}

TEST_F(TaskTest, SaveAndLoadRoundTripWithErrorMessage) {
  auto a = task(1, 50);
  a->target_version = "2.0";
  a->action = 3;
  a->status = 10;
  a->status_time = 111;
  kivo_list_tail_add(kivo_pending_task_list.get(), std::move(a), true);
  auto b = task(2, 0);
  b->status = KIVO_TASK_STATUS_ERROR;
  b->status_time = 222;
  b->action = KIVO_TASK_ACTION_INSTALL;
  b->error_msg = "Package not exist";
  kivo_list_tail_add(kivo_completed_task_list.get(), std::move(b), true);
  auto c = task(3, 0);
  c->status = 11;
  c->error_msg = "bad \xff text";  // not UTF-8: left out
  kivo_list_tail_add(kivo_completed_task_list.get(), std::move(c), true);
  ASSERT_EQ(kivo_task_save_to_config(true, true), 0);
  const std::string text = read_file(tasks_json());
  EXPECT_THAT(text, HasSubstr("\"action\": \"none\",\n            \"status\": \"POST_REMOVING\""));
  EXPECT_THAT(text, HasSubstr("\"error_msg\": \"Package not exist\""));

  kivo_task_destroy();
  ASSERT_EQ(kivo_task_init(), 0);
  kivo_get_task_from_config();
  ASSERT_THAT(ids(kivo_pending_task_list.get()), ElementsAre(1));
  ASSERT_THAT(ids(kivo_completed_task_list.get()), ElementsAre(2, 3));
  const kivo_task &p = pending(0);
  EXPECT_EQ(p.action, KIVO_TASK_ACTION_NONE);
  EXPECT_EQ(p.status, KIVO_TASK_STATUS_POST_REMOVING);
  EXPECT_EQ(p.status_time, 111);
  EXPECT_EQ(p.priority, 50);  // kept, so a restart keeps the order of the apps' tasks
  EXPECT_EQ(p.target_version, "2.0");
  const kivo_task &done = *kivo_completed_task_list->head->data;
  EXPECT_EQ(done.error_msg, "Package not exist");
  EXPECT_EQ(done.action, KIVO_TASK_ACTION_INSTALL);
  EXPECT_EQ(done.status_time, 222);
  EXPECT_FALSE(kivo_completed_task_list->tail->data->error_msg);
  EXPECT_EQ(kivo_completed_task_list->tail->data->status, KIVO_TASK_STATUS_ERROR);
}

// A member of the wrong type falls back to its default and the task is still loaded; only array
// elements that are not objects are skipped.
TEST_F(TaskTest, MembersAreReadAsTheFormatSays) {
  load(R"({"pending": [
      "a string", 5,
      {"id": 1, "app_name": "a", "status": "NOT_A_STATUS", "status_time": 9, "action": "install"},
      {"id": 2, "app_name": "b", "status_time": 9, "action": 1},
      {"id": 3, "app_name": 4, "status": 7, "status_time": 9, "action": "uninstall"},
      {"id": 4294967298, "status": "DOWNLOADING", "status_time": "x", "extra": null}],
    "completed": []})");
  // The string and the 5 yield no task. The last id is 4294967298, which is 2^32 + 2, and keeps
  // only its low 32 bits: 2.
  ASSERT_THAT(ids(kivo_pending_task_list.get()), ElementsAre(1, 2, 3, 2));
  EXPECT_EQ(pending(0).status, KIVO_TASK_STATUS_ERROR);
  // An unknown status name turns into the error status but its time is kept. The next entry has no
  // status at all, and there the time of 9 is dropped and reads as 0.
  EXPECT_EQ(pending(0).status_time, 9);
  EXPECT_EQ(pending(0).action, KIVO_TASK_ACTION_INSTALL);
  EXPECT_EQ(pending(1).status, KIVO_TASK_STATUS_WAIT);
  EXPECT_EQ(pending(1).status_time, 0);
  EXPECT_EQ(pending(1).action, KIVO_TASK_ACTION_NONE);
  EXPECT_FALSE(pending(2).app_name);
  EXPECT_EQ(pending(2).status, KIVO_TASK_STATUS_WAIT);
  EXPECT_EQ(pending(2).action, KIVO_TASK_ACTION_UNINSTALL);
  EXPECT_EQ(pending(3).status, KIVO_TASK_STATUS_DOWNLOADING);
  EXPECT_EQ(pending(3).status_time, 0);
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("INFO[1]: geting task from config"));
  EXPECT_THAT(log, HasSubstr("INFO[1]: get task from config success"));
  EXPECT_THAT(log, HasSubstr("INFO[1]: pending task list:"));
  EXPECT_THAT(log, HasSubstr("{\n\tapp_name: none\n\ttarget_version: none\n\tstatus_time: 0\n"
                             "\tstatus: DOWNLOADING\n\tid: 2\n\taction: none\n\terror_msg: \n}\n"));
  EXPECT_THAT(log, HasSubstr("INFO[1]: completed task list:"));
}

TEST_F(TaskTest, UnusableFileIsLoggedAndResetKeepingWhatWasRead) {
  struct Case {
    const char *name;
    std::string text;
    const char *message;
    size_t pending;
  };
  const std::vector<Case> cases = {
      {"not json", "{\"pending\": [", "ERROR[4]: error: on line 1: ", 0},
      {"not utf-8", "{\"pending\": [], \"completed\": [\"\xe2\x82\"]}",
       "ERROR[4]: error: on line 1: ", 0},
      {"array root", "[]", "ERROR[4]: error: on line -1: \n", 0},
      {"pending not array", "{\"pending\": {}, \"completed\": []}",
       "ERROR[4]: error: on line -1: \n", 0},
      {"completed missing", "{\"pending\": [{\"id\": 1}, {\"id\": 2}]}",
       "ERROR[4]: error: on line -1: \n", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kivo_list_reset(kivo_pending_task_list.get(), true);
    load(c.text);
    EXPECT_THAT(take_log(), HasSubstr(c.message));
    EXPECT_EQ(read_file(tasks_json()), kTasksReset);
    EXPECT_EQ(kivo_pending_task_list->count, c.pending);
  }
  // A missing file is a first start: nothing an operator must act on.
  ::unlink(tasks_json().c_str());
  kivo_get_task_from_config();
  EXPECT_THAT(take_log(), HasSubstr("INFO[1]: error: on line -1: unable to open"));
  EXPECT_EQ(read_file(tasks_json()), kTasksReset);
}

// One unsafe name drops its own task, not the file: id 3 still loads. Task 2 has an acceptable app
// name and is refused for the slash in its version alone; ".." is refused without any slash.
TEST_F(TaskTest, UnsafeNamesAreRefused) {
  load(R"({"pending": [{"id": 1, "app_name": "../../x"}, {"id": 2, "app_name": "a",
                        "target_version": "a/b"}, {"id": 3, "app_name": "ok"}],
           "completed": [{"id": 4, "app_name": ".."}]})");
  EXPECT_THAT(ids(kivo_pending_task_list.get()), ElementsAre(3));
  EXPECT_TRUE(kivo_list_is_empty(kivo_completed_task_list.get()));
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("ERROR[4]: refusing unsafe app name: \"../../x\""));
  EXPECT_THAT(log, HasSubstr("ERROR[4]: refusing unsafe version name: \"a/b\""));
}

TEST_F(TaskTest, HugeArraysLoad) {
  std::string text = "{\"pending\": [";
  for (int i = 0; i < 30000; ++i) {
    text += i ? "," : "";
    text += "{\"id\": ";
    text += std::to_string(i);
    text += ", \"app_name\": \"a\", \"status\": \"WAIT\"}";
  }
  text += "], \"completed\": [";
  for (int i = 0; i < 100000; ++i) {
    text += i ? ",[]" : "[]";
  }
  text += "]}";
  load(text);
  EXPECT_EQ(kivo_pending_task_list->count, 30000u);
  EXPECT_TRUE(kivo_list_is_empty(kivo_completed_task_list.get()));
}

TEST_F(TaskTest, CreateFromReceivedTask) {
  kivo_proto_task proto;
  proto.app_name = "web";
  proto.id = 42;
  proto.action = KIVO_TASK_ACTION_UNINSTALL;
  proto.src = "http://src";
  proto.force = true;
  // Taken before the call, so the task's status time can be checked as a lower bound without
  // replacing the clock.
  const time_t before = time(nullptr);
  auto t = kivo_task_create_by_proto_task(&proto);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->app_name, "web");
  EXPECT_FALSE(t->target_version);
  EXPECT_FALSE(t->error_msg);
  EXPECT_EQ(t->status, KIVO_TASK_STATUS_WAIT);
  EXPECT_EQ(t->priority, 50);
  EXPECT_EQ(t->id, 42);
  EXPECT_EQ(t->action, KIVO_TASK_ACTION_UNINSTALL);
  EXPECT_GE(t->status_time, before);
  // The app name is the one member shown to be required: without it no task is created and an
  // error is logged, whereas the missing target version above was accepted.
  proto.app_name.reset();
  EXPECT_EQ(kivo_task_create_by_proto_task(&proto), nullptr);
  EXPECT_THAT(take_log(), HasSubstr("ERROR[4]: app name is NULL"));
}

TEST_F(TaskTest, ListsResetFindAndPrint) {
  auto proto = std::make_unique<kivo_proto_task>();
  proto->app_name = "web";
  proto->id = 5;
  proto->action = 1;
  proto->target_version = "1.0";
  kivo_proto_task_list_add(std::move(proto), true);
  take_log();
  kivo_list_print(kivo_proto_task_list.get(), true);
  EXPECT_THAT(
      take_log(),
      ::testing::EndsWith("DEBUG[0]: {\n\tid: 5\n\tapp_name: web\n\taction: install\n\tforce: 0\n"
                          "\ttarget_version: 1.0\n}\n"));
  kivo_proto_task_list_reset(true);
  EXPECT_TRUE(kivo_list_is_empty(kivo_proto_task_list.get()));

  kivo_list_tail_add(kivo_completed_task_list.get(), task(8, 0), true);
  kivo_list_tail_add(kivo_completed_task_list.get(), task(9, 0), true);
  const int32_t id = 9;
  EXPECT_EQ(kivo_list_find_node(kivo_completed_task_list.get(), KIVO_TASK_FIND_BY_ID, &id, true)
                ->data->id,
            9);
  EXPECT_EQ(
      kivo_list_find_node(kivo_completed_task_list.get(), KIVO_TASK_FIND_BY_APP_NAME, "app8", true)
          ->data->id,
      8);
  EXPECT_EQ(kivo_list_find_node(kivo_completed_task_list.get(), 1, &id, true), nullptr);
  kivo_completed_task_list_reset(true);
  EXPECT_TRUE(kivo_list_is_empty(kivo_completed_task_list.get()));
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("reset recv task list"));
  EXPECT_THAT(log, HasSubstr("reset completed task list"));
}

}  // namespace
}  // namespace kivo::test
