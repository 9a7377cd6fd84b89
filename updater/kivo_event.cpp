#include "kivo_event.h"

#include <ev.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kivo_command.h"
#include "kivo_health.h"
#include "kivo_option.h"
#include "kivo_request.h"
#include "kivo_self_update.h"
#include "kivo_signal.h"
#include "kivo_task.h"
#include "kivo_task_process.h"
#include "kivo_task_system.h"
#include "libkivo_log.h"

struct kivo_event {
  struct ev_loop *loop = nullptr;
  ev_signal sigint_watcher{};
  ev_signal sigterm_watcher{};
  ev_signal sighup_watcher{};
  ev_timer check_update_timer{};
  ev_timer report_timer{};
  ev_timer node_id_timer{};
  int32_t check_update_interval = 0;
  int32_t report_interval = 0;
};

void kivo_event_deleter::operator()(kivo_event *event) const noexcept { delete event; }

std::unique_ptr<kivo_event, kivo_event_deleter> kivo_event_info;  // main thread only

kivo_event_thread admin_thread;                  // stop flag under admin_thread.mutex
kivo_event_thread kivo_command_listener_thread;  // stop flag under its mutex; admin thread only

namespace {

constexpr int32_t SELF_UPDATE_CHECK_INTERVAL = 30;  // seconds

void signal_cb_monitor(struct ev_loop *loop, ev_signal *w, int revents) {
  if ((revents & EV_SIGNAL) == 0 || (w->signum != SIGINT && w->signum != SIGTERM)) {
    return;
  }
  KLOG_INFO("Received %s signal, stopping...", w->signum == SIGINT ? "SIGINT" : "SIGTERM");
  ev_signal_stop(loop, &kivo_event_info->sigint_watcher);
  ev_signal_stop(loop, &kivo_event_info->sigterm_watcher);
  ev_break(loop, EVBREAK_ALL);
}

// SIGHUP, as logrotate sends it after moving the log aside: what is buffered goes out, and the
// next flush opens the log by its name again, a new file after a rename.
void signal_cb_reopen_log(struct ev_loop * /*loop*/, ev_signal * /*w*/, int /*revents*/) {
  KLOG_INFO("Received SIGHUP signal, reopening the log");
  libkivo_log_record();
}

void kivo_check_update(struct ev_loop *loop, ev_timer *w, int /*revents*/) {
  KLOG_INFO("************************** Check update start! **************************");
  kivo_check_update_execute();
  // Once the trial is over the checks come at their usual interval again.
  if (const auto interval = static_cast<ev_tstamp>(kivo_event_info->check_update_interval);
      w->repeat != interval && !kivo_self_update_candidate()) {
    w->repeat = interval;
    ev_timer_again(loop, w);
  }
  libkivo_log_record();
  KLOG_INFO("************************** Check update end! **************************");
}

void kivo_report_tasks(struct ev_loop * /*loop*/, ev_timer * /*w*/, int /*revents*/) {
  if (!kivo_pending_task_list || !kivo_completed_task_list ||
      (kivo_list_is_empty(kivo_pending_task_list.get()) &&
       kivo_list_is_empty(kivo_completed_task_list.get()))) {
    return;
  }
  KLOG_INFO("************************** report tasks start! **************************");
  kivo_report_tasks_execute();
  libkivo_log_record();
  KLOG_INFO("************************** report tasks end! **************************");
}

void kivo_get_node_id(struct ev_loop * /*loop*/, ev_timer * /*w*/, int /*revents*/) {
  // Polls that found no node id; only the loop thread runs this callback.
  static unsigned misses = 0;
  if (kivo_option_node_id()) {
    return;
  }
  if (kivo_get_node_id_from_config() == 0) {
    KLOG_INFO("get node id from config successfully, node id: %s",
              kivo_option_node_id().value_or("").c_str());
    kivo_health_node_id(kivo_option_node_id().value_or(""), "file");
    misses = 0;
    return;
  }
  KLOG_DEBUG("get node id from config failed, wait 5s......");
  // One warning, then one line a minute (every twelfth poll) while the node id stays missing.
  const std::string file = kivo_option_node_id_file();
  if (misses == 0) {
    KLOG_WARN(
        "no node id: %s holds no \"node_id\" and --node_id is not given; no update check or "
        "task report can run until one of them gives it (the file is read every 5 s)",
        file.c_str());
  } else if (misses % 12 == 0) {
    KLOG_INFO("still no node id: %s holds no \"node_id\" and --node_id is not given", file.c_str());
  }
  ++misses;
}

}  // namespace

int kivo_event_init() {
  try {
    kivo_event_info.reset(new kivo_event);
  } catch (const std::bad_alloc &) {
    kivo_report_no_memory("calloc");
    return -1;
  }
  kivo_event &e = *kivo_event_info;
  // A loop of its own, not libev's default one: the default loop reaps every child process on
  // SIGCHLD, which would take the exit status of a control script from the thread waiting for it.
  e.loop = ev_loop_new(EVFLAG_AUTO);
  if (e.loop == nullptr) {
    kivo_report_no_memory("calloc");
    kivo_event_info.reset();
    return -1;
  }
  ev_signal_init(&e.sigint_watcher, signal_cb_monitor, SIGINT);
  ev_signal_start(e.loop, &e.sigint_watcher);
  ev_signal_init(&e.sigterm_watcher, signal_cb_monitor, SIGTERM);
  ev_signal_start(e.loop, &e.sigterm_watcher);
  ev_signal_init(&e.sighup_watcher, signal_cb_reopen_log, SIGHUP);
  ev_signal_start(e.loop, &e.sighup_watcher);
  kivo_signal_chain_stop();
  int32_t check = kivo_option_info ? kivo_option_info->check_update_time : 0;
  int32_t report = kivo_option_info ? kivo_option_info->reporte_task_time : 0;
  e.check_update_interval = check < 1 ? KIVO_CHECK_UPDATE_DEFAULT : check;
  e.report_interval = report < 1 ? KIVO_REPORT_TASK_DEFAULT : report;
  return 0;
}

void kivo_event_set_timers() {
  kivo_event &e = *kivo_event_info;
  srand(static_cast<unsigned>(time(nullptr)));
  long delay = rand() % e.check_update_interval;
  int32_t repeat = e.check_update_interval;
  if (kivo_self_update_candidate()) {
    // A new version on trial proves itself by its first check: soon, and again every half
    // minute until one is accepted.
    delay = std::min(delay, 5L);
    repeat = std::min(repeat, SELF_UPDATE_CHECK_INTERVAL);
  }
  KLOG_INFO("check update will start after %ld m %ld s", delay / 60, delay % 60);
  ev_timer_init(&e.check_update_timer, kivo_check_update, static_cast<ev_tstamp>(delay),
                static_cast<ev_tstamp>(repeat));
  ev_timer_start(e.loop, &e.check_update_timer);
  // The first report comes 10 s after start, or after one interval when that is shorter: a node
  // set to report every few seconds is not kept waiting three times as long for its first.
  const ev_tstamp report_first = std::min(10.0, static_cast<ev_tstamp>(e.report_interval));
  ev_timer_init(&e.report_timer, kivo_report_tasks, report_first,
                static_cast<ev_tstamp>(e.report_interval));
  ev_timer_start(e.loop, &e.report_timer);
  ev_timer_init(&e.node_id_timer, kivo_get_node_id, 0.0, 5.0);
  ev_timer_start(e.loop, &e.node_id_timer);
}

void kivo_event_run() {
  admin_thread.clear();
  admin_thread.init = admin_thread_init_callback;
  admin_thread.stop_callback = admin_thread_stop_callback;
  admin_thread.interval = 300;
  kivo_event_thread_start(&admin_thread);
  kivo_event_set_timers();
  KLOG_INFO("Event loop start!");
  ev_run(kivo_event_info->loop, 0);
}

void kivo_event_destroy() {
  if (!kivo_event_info) {
    return;
  }
  if (kivo_event_info->loop != nullptr) {
    // libev keeps a signal's loop in a process-wide table until its watcher stops: a loop made
    // later could not watch the signal again.
    ev_signal_stop(kivo_event_info->loop, &kivo_event_info->sigint_watcher);
    ev_signal_stop(kivo_event_info->loop, &kivo_event_info->sigterm_watcher);
    ev_signal_stop(kivo_event_info->loop, &kivo_event_info->sighup_watcher);
    ev_loop_destroy(kivo_event_info->loop);
  }
  kivo_event_info.reset();
}

int32_t kivo_event_check_update_interval() { return kivo_event_info->check_update_interval; }
int32_t kivo_event_report_task_interval() { return kivo_event_info->report_interval; }

void admin_thread_init_callback(void * /*arg*/) {
  kivo_task_request_stop(false);
  kivo_event_thread &processor = kivo_task_processor_thread;
  kivo_event_thread &listener = kivo_command_listener_thread;
  processor.clear();
  listener.clear();
  processor.set_callbacks(task_processor_thread_func);
  processor.interval = kivo_option_info ? static_cast<int>(kivo_option_info->task_period) : 10;
  kivo_event_thread_start(&processor);
  listener.set_callbacks(command_listen_thread_func);
  listener.interval = 0;
  kivo_event_thread_start(&listener);
}

void admin_thread_stop_callback(void * /*arg*/) {
  // A task in the middle of a download, a script or an extraction ends its step at once.
  kivo_task_request_stop(true);
  kivo_event_thread_stop(&kivo_task_processor_thread);
  KLOG_DEBUG("Waiting for task processor thread to stop...");
  kivo_event_thread_stop(&kivo_command_listener_thread);
  command_listen_thread_wake();
  KLOG_DEBUG("Waiting for command listen thread to stop...");
  kivo_event_thread_join(&kivo_task_processor_thread);
  KLOG_DEBUG("Task processor thread stopped!");
  kivo_event_thread_join(&kivo_command_listener_thread);
  KLOG_DEBUG("Command listen thread stopped!");
}
