#include "kivo_state_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "kivo_task_system.h"
#include "kivo_task_work.h"
#include "state_fixture.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using StateGuardTest = StateTest;

// While tasks.json cannot be written no step may start: said once at WARN, then once a minute at
// INFO; once a save works the step starts (its start noted) and that is said too.
TEST_F(StateGuardTest, StepsWaitWhileTheStateCannotBeSaved) {
  int64_t now = 1000;
  kivo_task_sys.now = [&now] { return now; };
  const std::string file = dir / "gone/tasks.json";
  kivo_config_info->tasks_json_file = file;
  ASSERT_NE(kivo_task_save_to_config(true, true), 0);
  take_log();
  int32_t starts = -5;
  kivo_task_work &work = kivo_task_work_of(3, "web");
  const auto pass = [&] {
    std::lock_guard pending(kivo_pending_task_list->mutex);
    std::lock_guard completed(kivo_completed_task_list->mutex);
    return kivo_state_guard_pass(3, &work, KIVO_TASK_STATUS_UNPACKING, starts);
  };
  EXPECT_FALSE(pass());
  EXPECT_THAT(take_log(), HasSubstr("WARN[3]: task ID: 3 waits: " + file +
                                    " cannot be saved: No such file or directory"));
  now += 59;
  EXPECT_FALSE(pass());
  EXPECT_THAT(take_log(), Not(HasSubstr("waits")));
  now += 1;
  EXPECT_FALSE(pass());
  EXPECT_THAT(take_log(), HasSubstr("INFO[1]: task ID: 3 still waits (60 s): " + file));
  std::filesystem::create_directories(dir / "gone");
  now += 5;
  EXPECT_TRUE(pass());
  EXPECT_EQ(starts, 0);
  EXPECT_THAT(take_log(), HasSubstr("INFO[1]: state saved again after 65 s, task ID: 3 goes on"));
  EXPECT_TRUE(exists(file));
  // The start was noted once: the next one is the second in a row.
  EXPECT_TRUE(pass());
  EXPECT_EQ(starts, 1);
  kivo_task_system_reset();
  kivo_task_work_reload();
}

}  // namespace
}  // namespace kivo::test
