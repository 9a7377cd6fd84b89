// No working step of a task starts while the state that records it cannot be saved (the
// configuration directory's file system is full, say): the task stays at its saved status and
// nothing of the node is touched until tasks.json and the attempt record can be written again.
// Task processor thread only.
#pragma once

#include <cstdint>

struct kivo_task_work;

/// Whether task ID may start its working step STEP; both task-list mutexes held. tasks.json is
/// written again first when its last write failed, then, with a WORK, the start is noted in the
/// work's record and STARTS gets kivo_task_work_start's count. False when either cannot be
/// written: WARN with the file and the reason the first time, INFO once a minute while it lasts,
/// INFO when the state is saved again.
[[nodiscard]] bool kivo_state_guard_pass(int32_t id, kivo_task_work *work, int32_t step,
                                         int32_t &starts);
