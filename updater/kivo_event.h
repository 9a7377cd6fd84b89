// The daemon's main loop on the main thread: the update-check, task-report and node-identifier
// timers, the SIGINT and SIGTERM watchers, the SIGHUP watcher (log reopened), and the admin thread
// that owns the two workers.
#pragma once

#include <cstdint>
#include <memory>

#include "kivo_common.h"

/// Default intervals in seconds, used when the options give a value below 1.
inline constexpr int32_t KIVO_CHECK_UPDATE_DEFAULT = 1800;
inline constexpr int32_t KIVO_REPORT_TASK_DEFAULT = 60;

/// The event record (loop, watchers, timers, intervals); defined with the loop library's types in
/// kivo_event.cpp. Main thread only.
struct kivo_event;
struct kivo_event_deleter {
  void operator()(kivo_event *event) const noexcept;
};
extern std::unique_ptr<kivo_event, kivo_event_deleter> kivo_event_info;

/// Creates the event record, the default loop, the SIGINT, SIGTERM and SIGHUP watchers (started),
/// and the
/// two intervals. 0, or -1 after a "calloc" report when the record or the loop cannot be made.
[[nodiscard]] int kivo_event_init();
/// Starts the admin thread, arms the timers, logs "Event loop start!" and runs the loop until a
/// signal watcher breaks it.
void kivo_event_run();
/// Arms the three timers: update check after a random delay, task report after 10 s, node
/// identifier at once.
void kivo_event_set_timers();
/// Destroys the loop and frees the event record; nothing when there is none. Shutdown, after the
/// admin thread has been joined.
void kivo_event_destroy();
/// The intervals of the record: update check and task report, in seconds.
[[nodiscard]] int32_t kivo_event_check_update_interval();
[[nodiscard]] int32_t kivo_event_report_task_interval();

/// The admin thread (period 300 s) and the command listener it owns (no period); it owns the
/// task processor's thread too (kivo_task_processor_thread, period 10 s). Each record's stop flag
/// is guarded by its own mutex.
extern kivo_event_thread admin_thread;
extern kivo_event_thread kivo_command_listener_thread;

/// On the admin thread: starts the task processor and the command listener.
void admin_thread_init_callback(void *arg);
/// On the admin thread when it ends: stops both workers, then joins them.
void admin_thread_stop_callback(void *arg);
