#include "kivo_task_system.h"

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "kivo_option.h"
#include "libkivo_log.h"
#include "libkivo_service.h"

namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
std::mutex stop_mutex;  // guards woken and the waits on stop_cond
std::condition_variable stop_cond;
bool woken = false;  // guarded by stop_mutex: the next wait returns at once

// Waits SECONDS times the option's retry scale.
void real_pause(unsigned seconds) {
  const double scale = kivo_option_info ? kivo_option_info->retry_scale : 1.0;
  const auto length = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds * scale));
  std::unique_lock lk(stop_mutex);
  stop_cond.wait_for(lk, length, [] { return stop_requested.load(); });
}

void real_wait(int64_t ms) {
  std::unique_lock lk(stop_mutex);
  stop_cond.wait_for(lk, std::chrono::milliseconds(ms > 0 ? ms : 0),
                     [] { return stop_requested.load() || woken; });
  woken = false;
}

int64_t real_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<uint64_t> real_available_space(const char *path) {
  struct statvfs st {};
  if (statvfs(path, &st) != 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "statvfs");
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

void real_service_restart() {
  libkivo_service_restart(kivo_option_info ? kivo_option_info->install_path.c_str() : "");
}

kivo_task_system real_system() {
  kivo_task_system sys;
  sys.now = [] { return static_cast<int64_t>(time(nullptr)); };
  sys.pause = real_pause;
  sys.available_space = real_available_space;
  sys.service_restart = real_service_restart;
  sys.now_ms = real_now_ms;
  sys.wait = real_wait;
  return sys;
}

}  // namespace

kivo_task_system kivo_task_sys = real_system();

void kivo_task_system_reset() { kivo_task_sys = real_system(); }

void kivo_task_request_stop(bool stop) {
  {
    // Without the mutex, the flag could change between a pause's check and its sleep; the
    // notification would be lost and the pause would run its full time.
    std::lock_guard lk(stop_mutex);
    stop_requested = stop;
  }
  stop_cond.notify_all();
}

void kivo_task_system_wake() {
  {
    std::lock_guard lk(stop_mutex);
    woken = true;
  }
  stop_cond.notify_all();
}

void kivo_task_request_stop_from_signal() { stop_requested.store(true); }

bool kivo_task_stop_requested() { return stop_requested.load(); }
