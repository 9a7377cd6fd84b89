// The undoing of an install that failed after it began to change the node. An upgrade of an app
// whose installed version OLD was removed (or was being removed) gets OLD back: what the new
// version unpacked is removed, OLD is unpacked again from its package file in the store (one
// download from its recorded source when the file is gone, checked against its digests), the
// paths the task preserved are restored and OLD's post-unpack script runs. A first install that
// failed after its unpack began has what it unpacked removed. apps.json is left as it is.
//
// What the rollback has done so far is kept in the work's record (kivo_task_work), written
// crash-safe before each of its steps, so a daemon killed or stopped in the middle finishes the
// rollback when it comes back to the task; a step started three times without ending (a script
// that stops the daemon) fails the rollback. Task processor thread, with the pending and
// completed task lists held.
#pragma once

#include <cstdint>

#include "kivo_task.h"

/// Results of kivo_rollback_start and kivo_rollback_resume.
inline constexpr int KIVO_ROLLBACK_NONE = 1;  // nothing to undo: TASK ends as it is
inline constexpr int KIVO_ROLLBACK_DONE = 0;  // undone (or the undoing failed): TASK ends as ERROR
/// A stop was requested in the middle: the record stays, and the next start goes on from it.
inline constexpr int KIVO_ROLLBACK_STOPPED = -1;

/// TASK has just failed (its step turned it into ERROR) at status FAILED_AT. When it is an install
/// that had begun to change the node, records the rollback and carries it out: TASK's error_msg
/// then ends "; rolled back to OLD", or "; rollback to OLD failed: REASON" with the app flagged
/// REINSTREQ. One of the results above.
[[nodiscard]] int kivo_rollback_start(kivo_task &task, int32_t failed_at);

/// Before TASK (an install whose download is done) touches the node: when it replaces an installed
/// version OLD that could not be put back (no package record, or its package file neither in the
/// store with matching digests nor to be fetched again from its source now), WARN "no way back to
/// OLD" with the reason. A failure of TASK then ends with the rollback's failure and REINSTREQ.
void kivo_rollback_check_way_back(const kivo_task &task);

/// Whether TASK's work records a rollback: resuming it carries the rest out and ends the task.
[[nodiscard]] bool kivo_rollback_pending(const kivo_task &task);
/// Goes on with the recorded rollback of TASK's work from the step it reached.
/// KIVO_ROLLBACK_DONE or KIVO_ROLLBACK_STOPPED.
[[nodiscard]] int kivo_rollback_resume(kivo_task &task);
