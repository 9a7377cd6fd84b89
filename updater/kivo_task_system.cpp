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
std::mutex stop_mutex;  // guards nothing but the wait on stop_cond
std::condition_variable stop_cond;

void real_pause(unsigned seconds) {
  std::unique_lock lk(stop_mutex);
  stop_cond.wait_for(lk, std::chrono::seconds(seconds), [] { return stop_requested.load(); });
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
  return sys;
}

}  // namespace

kivo_task_system kivo_task_sys = real_system();

void kivo_task_system_reset() { kivo_task_sys = real_system(); }

void kivo_task_request_stop(bool stop) {
  {
    std::lock_guard lk(stop_mutex);
    stop_requested = stop;
  }
  stop_cond.notify_all();
}

bool kivo_task_stop_requested() { return stop_requested.load(); }
