// No working step of a task starts while the state that records it cannot be saved (the
// configuration directory's file system is full, say): the task stays at its saved status and
// nothing of the node is touched until tasks.json and the attempt record can be written again.
// Task processor thread only.
#pragma once

#include <cstdint>

/// Whether task ID may start the working step at its status STATUS; both task-list mutexes held.
/// tasks.json is written again first when its last write failed, then, with NOTE_START, the start
/// is noted in the attempt record and STARTS gets kivo_task_attempt_start's count. False when
/// either cannot be written: WARN with the file and the reason the first time, INFO once a minute
/// while it lasts, INFO when the state is saved again.
[[nodiscard]] bool kivo_state_guard_pass(int32_t id, int32_t status, bool note_start,
                                         int32_t &starts);
