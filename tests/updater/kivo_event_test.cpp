#include "kivo_event.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "kivo_option.h"

namespace {

struct interval_case {
  int32_t check_option;
  int32_t report_option;
  int32_t check;
  int32_t report;
};

TEST(EventIntervals, OptionsBelowOneMeanTheDefaults) {
  const interval_case cases[] = {
      {0, 0, 1800, 60}, {-5, -1, 1800, 60}, {1, 1, 1, 1}, {100, 7, 100, 7}};
  for (const interval_case &c : cases) {
    kivo_option_reset();
    kivo_option_info->check_update_time = c.check_option;
    kivo_option_info->reporte_task_time = c.report_option;
    ASSERT_EQ(kivo_event_init(), 0);
    EXPECT_EQ(kivo_event_check_update_interval(), c.check);
    EXPECT_EQ(kivo_event_report_task_interval(), c.report);
    kivo_event_destroy();
    kivo_option_destroy();
  }
}

}  // namespace
