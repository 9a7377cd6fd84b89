#include "kivo_state_guard.h"

#include <optional>
#include <string>

#include "kivo_config.h"
#include "kivo_task.h"
#include "kivo_task_system.h"
#include "kivo_task_work.h"
#include "libkivo_log.h"

namespace {

constexpr int64_t REMINDER_PERIOD = 60;

// Since when the steps have been held, and when that was last said; none while they are not.
std::optional<int64_t> held_since;
int64_t last_said = 0;

bool hold(int32_t id, const std::string &file) {
  const std::string reason = kivo_config_write_failure(file).value_or("unknown");
  const int64_t now = kivo_task_sys.now();
  if (!held_since) {
    held_since = now;
    last_said = now;
    KLOG_WARN("task ID: %d waits: %s cannot be saved: %s", id, file.c_str(), reason.c_str());
  } else if (now - last_said >= REMINDER_PERIOD) {
    last_said = now;
    KLOG_INFO("task ID: %d still waits (%lld s): %s cannot be saved: %s", id,
              static_cast<long long>(now - *held_since), file.c_str(), reason.c_str());
  }
  return false;
}

}  // namespace

bool kivo_state_guard_pass(int32_t id, kivo_task_work *work, int32_t step, int32_t &starts) {
  starts = 0;
  const char *tasks = kivo_config_get_tasks_json_file();
  if (tasks != nullptr && kivo_config_write_failure(tasks) &&
      kivo_task_save_to_config(false, false) != 0) {
    return hold(id, tasks);
  }
  if (work != nullptr) {
    starts = kivo_task_work_start(*work, step);
    if (starts == KIVO_TASK_WORK_UNSAVED) {
      return hold(id, kivo_task_work_file());
    }
  }
  if (held_since) {
    KLOG_INFO("state saved again after %lld s, task ID: %d goes on",
              static_cast<long long>(kivo_task_sys.now() - *held_since), id);
    held_since.reset();
  }
  return true;
}
