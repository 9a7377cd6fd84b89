// The task processor: its thread callbacks and the state machine that drives every pending task
// one step at a time (download, the control scripts, removal, unpacking) until it reaches a final
// status, records the outcome in the registries and moves the task to the completed list. Every
// step is saved to tasks.json, so a daemon that stops resumes each task at its saved status.
#pragma once

#include "kivo_common.h"

/// Drives every pending task from the head: at most five failed attempts per task and run, with
/// the back-off pauses of the failure statuses. Returns early, leaving the interrupted task at
/// its saved status, once a stop is requested (kivo_task_request_stop). Task processor thread.
void kivo_pending_task_list_process();

/// Has the task processor start its next run now rather than at the end of its period: called
/// once received tasks have been delivered. Any thread.
void kivo_task_processor_wake();

/// Task processor thread callbacks (arguments ignored). The start callback loads the local state
/// in order: package store scan, apps.json, main-app check, tasks.json, and logs the lists.
void task_processor_thread_init_callback(void *arg);
/// One run: the intake of received tasks, then the pending tasks and the main-app check.
void task_processor_thread_loop_callback(void *arg);
/// Logs DEBUG "task_processor_thread_stop_callback".
void task_processor_thread_stop_callback(void *arg);
/// The three callbacks above, for the task processor's event thread.
extern const kivo_event_thread_func task_processor_thread_func;
