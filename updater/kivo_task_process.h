// The task processor: its thread callbacks and the state machine that drives every pending task
// one step at a time (download, the control scripts, removal, unpacking) until it reaches a final
// status, records the outcome in the registries and moves the task to the completed list. Every
// step is saved to tasks.json, so a daemon that stops resumes each task at its saved status.
#pragma once

#include <cstdint>
#include <optional>

#include "kivo_common.h"

/// What one pass over the pending tasks did.
struct kivo_task_pass {
  bool ended = false;    // a task ended (the next task of its app may run)
  bool stopped = false;  // a stop was requested
  /// The earliest next attempt of a task that waits after a failed step (milliseconds since the
  /// epoch); none when no task waits.
  std::optional<int64_t> next_attempt_ms;
};

/// One pass over the pending tasks in their order: the first unfinished task of each app whose
/// next attempt is due runs its steps until it ends or a step fails; a failed step's next attempt
/// is scheduled after its back-off (saved with the work), and the pass goes on to the next app.
/// Returns early, leaving the interrupted task at its saved status, once a stop is requested
/// (kivo_task_request_stop). Task processor thread.
kivo_task_pass kivo_pending_task_list_process();

/// Has the task processor start its next run now rather than at the end of its period, and cuts
/// short its wait for a task's next attempt: called once received tasks have been delivered. Any
/// thread.
void kivo_task_processor_wake();
/// The task processor's thread record, started and stopped by the admin thread; woken only
/// through kivo_task_processor_wake.
extern kivo_event_thread kivo_task_processor_thread;

/// Task processor thread callbacks (arguments ignored). The start callback loads the local state
/// in order: package store scan, apps.json, main-app check, tasks.json, and logs the lists.
void task_processor_thread_init_callback(void *arg);
/// One run: the intake of received tasks, then passes over the pending tasks and the main-app
/// check, waiting between passes for the next attempt of a failed step (a wake-up or a stop cuts
/// the wait short), until no task waits for one.
void task_processor_thread_loop_callback(void *arg);
/// Logs DEBUG "task_processor_thread_stop_callback".
void task_processor_thread_stop_callback(void *arg);
/// The three callbacks above, for the task processor's event thread.
extern const kivo_event_thread_func task_processor_thread_func;
