// What task execution needs from the system where real time would make tests wait minutes: the
// clock, the pauses between attempts, the space left on a file system, the main service restart.
// Tests replace members; everything else in task execution runs for real. Also the stop request
// that ends a step early when the daemon shuts down.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

struct kivo_task_system {
  /// Seconds since the epoch.
  std::function<int64_t()> now;
  /// Waits SECONDS (scaled by the retry_scale option); returns early once a stop is requested.
  std::function<void(unsigned seconds)> pause;
  /// Bytes available to unprivileged users on the file system of PATH; none when it cannot be
  /// queried ("statvfs" reported through perror).
  std::function<std::optional<uint64_t>(const char *path)> available_space;
  /// Restarts the node's main service (libkivo_service_restart with the install path).
  std::function<void()> service_restart;
  /// Milliseconds since the epoch: the clock of the tasks' next attempts.
  std::function<int64_t()> now_ms;
  /// Waits MS milliseconds at most (already scaled); returns early once a stop is requested or
  /// the task processor is woken (kivo_task_system_wake), taking that wake-up.
  std::function<void(int64_t ms)> wait;
};

/// The seam in use; task processor thread (tests set it before starting work).
extern kivo_task_system kivo_task_sys;
/// Puts the real system back into kivo_task_sys.
void kivo_task_system_reset();

/// Asks running and later steps to stop at the next point where they can: a transfer is
/// aborted, a control script's process group ended, an extraction stopped between entries and a
/// pause cut short. STOP false clears the request. Any thread.
void kivo_task_request_stop(bool stop);
/// The part of kivo_task_request_stop(true) that a signal handler may do (async-signal-safe): the
/// request is seen by transfers, scripts and extractions as they next look, a pause is not woken.
void kivo_task_request_stop_from_signal();
/// Cuts the current or the next wait short (kivo_task_system::wait). Any thread.
void kivo_task_system_wake();
/// Whether a stop was requested. Any thread.
[[nodiscard]] bool kivo_task_stop_requested();
