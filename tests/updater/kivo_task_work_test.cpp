// The work records: one per unit of work, handed over whole when a task is merged into a newer
// one, across a restart at any point of the merge; and the files of the older layout read into
// them.
#include "kivo_task_work.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kivo_task_intake.h"
#include "state_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TaskWorkTest : public StateTest {
 protected:
  void pending(int32_t id, const std::string &app, int32_t status) {
    auto t = std::make_unique<kivo_task>();
    t->id = id;
    t->app_name = app;
    t->target_version = "2.0";
    t->action = KIVO_TASK_ACTION_INSTALL;
    t->status = status;
    kivo_list_tail_add(kivo_pending_task_list.get(), std::move(t), true);
  }
  // As after a restart: the task lists and the records read again from their files.
  void restart() {
    kivo_task_destroy();
    ASSERT_EQ(kivo_task_init(), 0);
    kivo_get_task_from_config();
    kivo_task_work_reload();
  }
  std::string work_file() const { return dir / "etc/task_work.json"; }
};

// A task merged into a newer one hands its work over whole (attempts, preserved copies, rollback):
// a restart before tasks.json names the newer task finds the work under the older id, one after
// under the newer.
TEST_F(TaskWorkTest, AMergeHandsTheWorkOverAcrossARestart) {
  pending(3, "web", KIVO_TASK_STATUS_UNPACKING_FAILED);
  ASSERT_EQ(kivo_task_save_to_config(true, true), 0);
  kivo_task_work &w = kivo_task_work_of(3, "web");
  w.failures = 2;
  w.preserved = true;
  w.rollback.emplace();
  w.rollback->new_version = "2.0";
  w.rollback->old_version = "1.0";
  w.rollback->step = 1;
  ASSERT_EQ(kivo_task_work_save(), 0);

  kivo_task_work_hand_over(3, 7);
  EXPECT_EQ(kivo_task_work_find(3), nullptr);
  ASSERT_NE(kivo_task_work_find(7), nullptr);
  restart();  // killed before tasks.json was written: task 3 is still the pending one
  const kivo_task_work *kept = kivo_task_work_find(3);
  ASSERT_NE(kept, nullptr) << read_file(work_file());
  EXPECT_TRUE(kept->preserved);

  kivo_task_work_hand_over(3, 7);
  kivo_pending_task_list->head->data->id = 7;
  ASSERT_EQ(kivo_task_save_to_config(true, true), 0);
  restart();
  const kivo_task_work *moved = kivo_task_work_find(7);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->failures, 2);
  EXPECT_TRUE(moved->preserved);
  ASSERT_TRUE(moved->rollback);
  EXPECT_EQ(moved->rollback->old_version, "1.0");
  EXPECT_EQ(moved->rollback->step, 1);
  EXPECT_TRUE(moved->former_ids.empty());

  // A record whose task is gone (finished) is dropped at the next start.
  kivo_list_reset(kivo_pending_task_list.get(), true);
  ASSERT_EQ(kivo_task_save_to_config(true, true), 0);
  restart();
  EXPECT_EQ(kivo_task_work_find(7), nullptr);
  EXPECT_THAT(read_file(work_file()), Not(HasSubstr("\"task_id\"")));
}

// A node upgraded in place: the attempts, the rollback record and the owners of the preserved
// copies of the older files become the works' records, and the older files go once those are
// saved.
TEST_F(TaskWorkTest, TheFilesOfTheOlderLayoutAreReadIntoTheRecords) {
  pending(4, "web", KIVO_TASK_STATUS_UNPACKING);
  pending(5, "api", KIVO_TASK_STATUS_DOWNLOAD_FAILED);
  ASSERT_EQ(kivo_task_save_to_config(true, true), 0);
  fs::create_directories(dir / "etc/preserve/web");
  write_file(dir / "etc/preserve/web/owner.json", R"({"task_id": 4})");
  write_file(dir / "etc/rollback.json",
             R"({"task_id": 4, "app_name": "web", "new_version": "2.0", "old_version": "1.0",)"
             R"( "error_msg": "Unpack failed", "unpacked": true, "old_touched": true, "step": 2})");
  write_file(dir / "etc/task_attempts.json",
             R"({"tasks": [{"id": 4, "status": 6, "starts": 2, "failing_since": 0, "reason": ""},)"
             R"( {"id": 5, "status": 4, "starts": 0, "failing_since": 1700000000,)"
             R"( "reason": "404"}]})");
  restart();
  const kivo_task_work *web = kivo_task_work_find(4);
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->app_name, "web");
  EXPECT_EQ(web->step, KIVO_TASK_STATUS_UNPACKING);
  EXPECT_EQ(web->starts, 2);
  EXPECT_TRUE(web->preserved);
  ASSERT_TRUE(web->rollback);
  EXPECT_EQ(web->rollback->step, 2);
  EXPECT_EQ(web->rollback->error_msg, "Unpack failed");
  EXPECT_TRUE(web->rollback->unpacked);
  const kivo_task_work *api = kivo_task_work_find(5);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->failing_since, 1700000000);
  EXPECT_EQ(api->reason, "404");
  for (const char *old :
       {"etc/preserve/web/owner.json", "etc/rollback.json", "etc/task_attempts.json"}) {
    EXPECT_FALSE(exists(dir / old)) << old;
  }
  EXPECT_THAT(read_file(work_file()), HasSubstr("\"preserved\": true"));
  EXPECT_TRUE(exists(dir / "etc/preserve/web"));  // the copies themselves stay
}

}  // namespace
}  // namespace kivo::test
