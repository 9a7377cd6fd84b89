#include "kivo_task_process.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kivo_app.h"
#include "kivo_execute_download.h"
#include "kivo_execute_remove.h"
#include "kivo_execute_script.h"
#include "kivo_execute_unpack.h"
#include "kivo_option.h"
#include "kivo_package.h"
#include "kivo_path_index.h"
#include "kivo_preserve.h"
#include "kivo_rollback.h"
#include "kivo_self_update.h"
#include "kivo_state_guard.h"
#include "kivo_step.h"
#include "kivo_task.h"
#include "kivo_task_intake.h"
#include "kivo_task_system.h"
#include "kivo_task_work.h"
#include "libkivo_log.h"

const kivo_event_thread_func task_processor_thread_func = {
    task_processor_thread_init_callback,
    task_processor_thread_loop_callback,
    task_processor_thread_stop_callback,
};

namespace {

// The back-offs run through a round of five attempts, then start over.
constexpr int32_t FAILURES_PER_ROUND = 5;

bool is_final(int32_t status) {
  return status == KIVO_TASK_STATUS_ERROR || status == KIVO_TASK_STATUS_INSTALLED ||
         status == KIVO_TASK_STATUS_UNINSTALLED;
}

int32_t ended_by_script(kivo_task &t, const char *message) {
  t.error_msg = message;
  return KIVO_TASK_STATUS_ERROR;
}

// The failure statuses whose step is tried again after a back-off.
bool retried(int32_t status) {
  return status == KIVO_TASK_STATUS_DOWNLOAD_FAILED ||
         status == KIVO_TASK_STATUS_UNPACKING_FAILED || status == KIVO_TASK_STATUS_REMOVAL_FAILED;
}

// The wait in milliseconds before the next attempt of a step after its FAILURES-th failure in a
// row (FAILED its status): the second every failed attempt waits, then 5 s for a download, 1 s for
// an unpacking or a removal, for each earlier failure of the round; scaled by --retry_scale.
int64_t backoff_ms(int32_t failed, int32_t failures) {
  const int32_t earlier = failures % FAILURES_PER_ROUND;
  const int32_t each = failed == KIVO_TASK_STATUS_DOWNLOAD_FAILED ? 5 : 1;
  const double scale = kivo_option_info ? kivo_option_info->retry_scale : 1.0;
  return std::llround((1 + each * earlier) * 1000.0 * scale);
}

// Why step STATUS of T failed, as the give-up names it.
std::string failure_reason(const kivo_task &t, int32_t status) {
  if (status == KIVO_TASK_STATUS_DOWNLOADING) {
    return kivo_execute_download_failure();
  }
  if (t.error_msg && !t.error_msg->empty()) {
    return *t.error_msg;
  }
  return status == KIVO_TASK_STATUS_UNPACKING ? "the unpacking failed (the log says why)"
                                              : "the removal failed (the log says why)";
}

// Step BEFORE of T failed as FAILED, which is retried: the failure is counted in WORK and the next
// attempt scheduled. FAILED, or ERROR once the step has been failing for longer than the give-up
// time (no retry would end otherwise).
int32_t failed_again(kivo_task &t, kivo_task_work &work, int32_t before, int32_t failed) {
  const int64_t now = kivo_task_sys.now();
  if (work.failures == 0 || work.failing_step != before) {
    work.failures = 0;
    work.failing_step = before;
    work.failing_since = now;
  }
  ++work.failures;
  work.reason = failure_reason(t, before);
  work.next_attempt_ms = kivo_task_sys.now_ms() + backoff_ms(failed, work.failures);
  const int64_t give_up = kivo_option_info ? kivo_option_info->task_give_up : 86400;
  const int64_t failing = now - work.failing_since;
  if (failing <= give_up) {
    return failed;
  }
  const std::string message =
      before == KIVO_TASK_STATUS_DOWNLOADING
          ? "Download failed for " + std::to_string(failing) + " s: " + work.reason
          : std::string("Step ") + kivo_task_status_str(before) + " failed for " +
                std::to_string(failing) + " s: " + work.reason;
  KLOG_ERROR("task ID: %d, %s", t.id, message.c_str());
  t.error_msg = message;
  return KIVO_TASK_STATUS_ERROR;
}

// An install over a version whose rollback failed (the app is flagged REINSTREQ): that version's
// removal scripts are not to be trusted, so only its files are removed.
bool skips_removal_scripts(const kivo_task &t) {
  if (t.action != KIVO_TASK_ACTION_INSTALL) {
    return false;
  }
  const kivo_step_app app = kivo_step_find_app(t);
  if (!app.registered || (app.flags & APP_FLAG_REINSTREQ) == 0) {
    return false;
  }
  KLOG_INFO("task ID: %d, %s needs a reinstall: removal script of its broken version skipped", t.id,
            t.app_name->c_str());
  return true;
}

// The status after one step of T.
int32_t step(kivo_task &t) {
  // Outcome of a step operation: ON_DONE for 0, ON_FAILED for -1, ERROR for -2.
  auto outcome = [](int result, int32_t on_done, int32_t on_failed) {
    return result == 0 ? on_done : result == -1 ? on_failed : KIVO_TASK_STATUS_ERROR;
  };
  const bool install = t.action == KIVO_TASK_ACTION_INSTALL;
  switch (t.status) {
    case KIVO_TASK_STATUS_WAIT:
      if (install) {
        return KIVO_TASK_STATUS_DOWNLOADING;
      }
      if (t.action == KIVO_TASK_ACTION_UNINSTALL) {
        return KIVO_TASK_STATUS_PRE_REMOVING;
      }
      break;
    case KIVO_TASK_STATUS_DOWNLOADING: {
      const int result = kivo_execute_download(&t, true, true);
      if (result != 0) {
        return outcome(result, 0, KIVO_TASK_STATUS_DOWNLOAD_FAILED);
      }
      if (kivo_execute_preserve(&t, true, true) != 0) {
        return KIVO_TASK_STATUS_ERROR;
      }
      kivo_rollback_check_way_back(t);
      // A registered app is removed first unless it is to be unpacked over its old files, or
      // there is nothing to remove: no package record of its installed version (the main app as
      // shipped), so no scripts and no file list.
      const kivo_step_app app = kivo_step_find_app(t);
      if (app.registered && app.package == nullptr) {
        KLOG_INFO("task ID: %d, %s has no installed package, nothing to remove", t.id,
                  t.app_name->c_str());
      }
      return !app.registered || app.package == nullptr ||
                     kivo_app_flag_check(app.flags, APP_FLAG_NOPRUNE)
                 ? KIVO_TASK_STATUS_PRE_UNPACKING
                 : KIVO_TASK_STATUS_PRE_REMOVING;
    }
    case KIVO_TASK_STATUS_PRE_UNPACKING: {
      const int result = kivo_execute_pre_unpacking(&t, true, true);
      if (result == -1) {
        kivo_unwind_failed_script(KIVO_HOOK_PRE_UNPACK, &t);
      }
      return outcome(result, KIVO_TASK_STATUS_UNPACKING, KIVO_TASK_STATUS_PRE_UNPACKING_FAILED);
    }
    case KIVO_TASK_STATUS_UNPACKING:
      return outcome(kivo_execute_unpack(&t, true, true), KIVO_TASK_STATUS_POST_UNPACKING,
                     KIVO_TASK_STATUS_UNPACKING_FAILED);
    case KIVO_TASK_STATUS_POST_UNPACKING: {
      const int result = kivo_execute_post_unpacking(&t, true, true);
      if (result == 0) {
        kivo_execute_triggers(&t);
      }
      return outcome(result, KIVO_TASK_STATUS_INSTALLED, KIVO_TASK_STATUS_POST_UNPACKING_FAILED);
    }
    case KIVO_TASK_STATUS_PRE_REMOVING:
      if (skips_removal_scripts(t)) {
        return KIVO_TASK_STATUS_REMOVING;
      }
      {
        const int result = kivo_execute_pre_removing(&t, true, true);
        if (result == -1) {
          kivo_unwind_failed_script(KIVO_HOOK_PRE_REMOVE, &t);
        }
        return outcome(result, KIVO_TASK_STATUS_REMOVING, KIVO_TASK_STATUS_PRE_REMOVAL_FAILED);
      }
    case KIVO_TASK_STATUS_REMOVING: {
      const int result = kivo_execute_remove(&t, true, true);
      if (result == -1 && skips_removal_scripts(t)) {
        // The broken version's file list may be gone with it: the new one is unpacked over
        // whatever is left rather than never.
        KLOG_WARN("task ID: %d, files of the broken version not removed", t.id);
        return KIVO_TASK_STATUS_POST_REMOVING;
      }
      return outcome(result, KIVO_TASK_STATUS_POST_REMOVING, KIVO_TASK_STATUS_REMOVAL_FAILED);
    }
    case KIVO_TASK_STATUS_POST_REMOVING:
      if (skips_removal_scripts(t)) {
        return KIVO_TASK_STATUS_PRE_UNPACKING;
      }
      {
        const int result = kivo_execute_post_removing(&t, true, true);
        if (result == 0 && !install) {
          kivo_execute_triggers(&t);
        }
        return outcome(result,
                       install ? KIVO_TASK_STATUS_PRE_UNPACKING : KIVO_TASK_STATUS_UNINSTALLED,
                       KIVO_TASK_STATUS_POST_REMOVAL_FAILED);
      }
    // The back-off is over (the task waited for its next attempt): the step again.
    case KIVO_TASK_STATUS_DOWNLOAD_FAILED:
      KLOG_INFO("task ID: %d, download failed, trying again", t.id);
      return KIVO_TASK_STATUS_DOWNLOADING;
    case KIVO_TASK_STATUS_UNPACKING_FAILED:
      return KIVO_TASK_STATUS_UNPACKING;
    case KIVO_TASK_STATUS_REMOVAL_FAILED:
      return KIVO_TASK_STATUS_REMOVING;
    case KIVO_TASK_STATUS_PRE_UNPACKING_FAILED:
      return ended_by_script(t, "Pre-unpacking script execution failure");
    case KIVO_TASK_STATUS_POST_UNPACKING_FAILED:
      return ended_by_script(t, "Post-unpacking script execution failure");
    case KIVO_TASK_STATUS_PRE_REMOVAL_FAILED:
      return ended_by_script(t, "Pre-removal script execution failure");
    case KIVO_TASK_STATUS_POST_REMOVAL_FAILED:
      return ended_by_script(t, "Post-removal script execution failure");
    case KIVO_TASK_STATUS_ERROR:
    case KIVO_TASK_STATUS_INSTALLED:
    case KIVO_TASK_STATUS_UNINSTALLED:
      return t.status;
    default:
      break;
  }
  // WAIT without an install or uninstall action, or MERGED (a hand-edited tasks.json): nothing
  // would ever move it on.
  KLOG_ERROR("task ID: %d has no step to run", t.id);
  t.error_msg = "Task has no step to run";
  return KIVO_TASK_STATUS_ERROR;
}

// Registry updates of an uninstalled app: its record goes, then its package records and
// directories (every link to them cleared first).
void record_uninstalled(const std::string &name) {
  auto package_lk = kivo_package_list_lock();
  bool found = false;
  {
    std::lock_guard app_lk(kivo_app_list->mutex);
    found = kivo_app_find_by_name(name.c_str(), false) != nullptr;
    if (found) {
      kivo_app_unlink_packages_of(name.c_str());
      kivo_app_remove(name.c_str(), false);
    }
    kivo_set_app_config(false);
  }
  // The sub-list's mutex comes before the app list's: taken only once that is released.
  if (found) {
    kivo_path_index_remove_app(name);
    kivo_package_sub_list_remove(name.c_str(), false, true);
  }
}

// Registry updates of an installed version; true when the app is the main app.
bool record_installed(const kivo_task &t) {
  const std::string &name = *t.app_name;
  const char *version = t.target_version ? t.target_version->c_str() : "";
  auto package_lk = kivo_package_list_lock();
  kivo_package *package = kivo_package_find(name.c_str(), version, false, true);
  std::lock_guard app_lk(kivo_app_list->mutex);
  if (kivo_app *app = kivo_app_find_by_name(name.c_str(), false)) {
    // A task finished again after a restart (its final status was saved before it moved to the
    // completed list) finds its version installed already: the history must not gain it twice.
    if (app->version != version) {
      // Evicts a version that is never this one: PACKAGE stays registered.
      kivo_app_version_update(app, version, true, false, false);
    }
    app->package = package;
    app->flags &= ~APP_FLAG_REINSTREQ;  // installed whole again
  } else if (std::unique_ptr<kivo_app> added =
                 kivo_app_create_new(name.c_str(), version, package)) {
    if (name == KIVO_MAIN_APP_NAME) {
      added->is_main = true;
      added->flags = APP_FLAG_PRESERVE_CONF;
    }
    kivo_app_list_add(std::move(added), false);
  }
  if (package != nullptr) {
    package->installed_time = kivo_task_sys.now();
    kivo_package_save_to_config(package);
  }
  kivo_path_index_set_app(name, package);
  kivo_set_app_config(false);
  return name == KIVO_MAIN_APP_NAME;
}

// What the ended task at node N (of the held pending list) leaves in the store of its target
// version: partial downloads and empty directories go, unless another pending task wants the same
// version (its download goes on from the partial file).
void tidy_store(const kivo_list_node<kivo_task> *n) {
  const kivo_task &t = *n->data;
  if (!t.app_name || !t.target_version) {
    return;
  }
  for (auto *o = kivo_pending_task_list->head.get(); o != nullptr; o = o->next) {
    if (o != n && o->data && o->data->app_name == t.app_name &&
        o->data->target_version == t.target_version) {
      return;
    }
  }
  kivo_package_tidy_version_dir(*t.app_name, *t.target_version);
}

// Finishes T (node N of the pending list), whose status is final: saved with that status, the
// registries updated, then moved to the completed list (and so reported) once tasks.json holds
// it there. Both task-list mutexes are held. None when tasks.json could not be written: T stays
// pending with its final status (tasks.json keeps the last saved one), unreported, and is
// finished again at the next pass. Otherwise whether the main app was installed.
std::optional<bool> finish(kivo_list_node<kivo_task> *n) {
  kivo_task &t = *n->data;
  KLOG_INFO("--[%s]--", kivo_task_status_str(t.status));
  if (kivo_task_save_to_config(false, false) != 0) {
    KLOG_ERROR("task ID: %d, %s not saved, finished again later", t.id,
               kivo_task_status_str(t.status));
    return std::nullopt;
  }
  bool main_installed = false;
  if (t.app_name && kivo_app_list) {
    if (t.status == KIVO_TASK_STATUS_UNINSTALLED) {
      record_uninstalled(*t.app_name);
    } else if (t.status == KIVO_TASK_STATUS_INSTALLED) {
      main_installed = record_installed(t);
    }
    // After a failure the saved configuration stays for the operator (and the next attempt).
    if (t.status != KIVO_TASK_STATUS_ERROR) {
      kivo_preserve_discard(*t.app_name);
    } else if (kivo_preserve_saved(*t.app_name)) {
      KLOG_WARN("preserved files of %s kept in %s", t.app_name->c_str(),
                kivo_preserve_dir(*t.app_name).c_str());
    }
  }
  tidy_store(n);
  std::unique_ptr<kivo_task> done = kivo_task_copy(t);
  std::unique_ptr<kivo_task> kept = kivo_task_copy(t);
  if (!done || !kept) {
    return std::nullopt;
  }
  done->status_time = kivo_task_sys.now();
  const int32_t id = t.id;
  kivo_list_tail_add(kivo_completed_task_list.get(), std::move(done), false);
  kivo_list_remove_node(kivo_pending_task_list.get(), n, false);
  if (kivo_task_save_to_config(false, false) != 0) {
    // Undone: the task goes back to the pending list, so it is neither reported nor lost.
    KLOG_ERROR("task ID: %d, completed list not saved, finished again later", id);
    kivo_list_remove_node(kivo_completed_task_list.get(), kivo_completed_task_list->tail, false);
    kivo_list_head_add(kivo_pending_task_list.get(), std::move(kept), false);
    return std::nullopt;
  }
  kivo_task_work_forget(id);
  return main_installed;
}

// How a run of one task's steps ended.
enum class run_end { ended, waits, stopped };

// Runs the steps of the pending task at node N, one straight after the other, until it ends, a
// step fails (its next attempt is then scheduled) or a stop is requested.
run_end process_one(kivo_list_node<kivo_task> *n) {
  {
    const kivo_task &t = *n->data;
    KLOG_INFO("start process task ID: %d, app_name: %s, target_version: %s, action: %s", t.id,
              t.app_name ? t.app_name->c_str() : "(null)",
              t.target_version ? t.target_version->c_str() : "(null)",
              kivo_task_action_str(t.action));
  }
  for (;;) {
    if (kivo_task_stop_requested()) {
      return run_end::stopped;
    }
    std::unique_lock pending_lk(kivo_pending_task_list->mutex);
    std::unique_lock completed_lk(kivo_completed_task_list->mutex);
    kivo_task &t = *n->data;
    KLOG_INFO("--[%s]--", kivo_task_status_str(t.status));
    const int32_t before = t.status;
    int32_t after = KIVO_TASK_STATUS_ERROR;
    // Only the working steps count: the moves between statuses may be cut by a stop any number of
    // times without harm.
    const bool working = before >= KIVO_TASK_STATUS_DOWNLOADING;
    // A task of the main app waits while a self-update is on trial (nothing is scheduled: the
    // confirmation wakes the processor); the trial's own task ends with it.
    const kivo_self_update_turn trial = kivo_self_update_task(t);
    if (trial == kivo_self_update_turn::wait) {
      return run_end::stopped;
    }
    kivo_task_work &work = kivo_task_work_of(t.id, t.app_name.value_or(""));
    const bool resuming = trial == kivo_self_update_turn::none && kivo_rollback_pending(t);
    int32_t starts = 0;
    if (trial == kivo_self_update_turn::none && (working || resuming) &&
        !kivo_state_guard_pass(t.id, working && !resuming ? &work : nullptr, before, starts)) {
      return run_end::stopped;  // nothing is touched unrecorded: the next run tries again
    }
    if (trial == kivo_self_update_turn::ended) {
      after = t.status;
    } else if (resuming) {
      // A rollback that a stop or a crash interrupted is finished before anything else.
      (void)kivo_rollback_resume(t);
    } else if (working && starts >= KIVO_TASK_STEP_STARTS_MAX) {
      // The step never ended: a stop or crash each time (a script that stops the daemon).
      t.error_msg = std::string("Step ") + kivo_task_status_str(before) + " interrupted " +
                    std::to_string(KIVO_TASK_STEP_STARTS_MAX) + " times";
      KLOG_ERROR("task ID: %d, %s", t.id, t.error_msg->c_str());
      (void)kivo_rollback_start(t, before);
    } else if ((before == KIVO_TASK_STATUS_PRE_REMOVING ||
                before == KIVO_TASK_STATUS_PRE_UNPACKING) &&
               kivo_self_update_keep(t) != 0) {
      after = KIVO_TASK_STATUS_ERROR;  // nothing touched yet: no rollback
    } else {
      after = step(t);
      if (retried(after)) {
        after = failed_again(t, work, before, after);
      } else if (working && after != KIVO_TASK_STATUS_ERROR) {
        work.failures = 0;  // the step went through: a later failure starts a new count
        work.failing_since = 0;
        work.next_attempt_ms = 0;
      }
      if (after == KIVO_TASK_STATUS_ERROR && !kivo_task_stop_requested()) {
        (void)kivo_rollback_start(t, before);
      }
    }
    if (kivo_task_stop_requested()) {
      // The interrupted step is done again from its beginning at the next start: the saved
      // status stays what it was.
      t.status = before;
      KLOG_INFO("task ID: %d stopped at %s", t.id, kivo_task_status_str(before));
      return run_end::stopped;
    }
    if (working) {
      kivo_task_work_end(work);
    }
    t.status = after;
    if (trial == kivo_self_update_turn::none && after == KIVO_TASK_STATUS_INSTALLED && t.app_name &&
        *t.app_name == KIVO_MAIN_APP_NAME && kivo_self_update_begin(t)) {
      // On trial: the task stays pending at its last status until the new version is confirmed
      // or the old one is back.
      t.status = before;
      t.status_time = kivo_task_sys.now();
      (void)kivo_task_work_save();
      kivo_task_save_to_config(false, false);
      completed_lk.unlock();
      pending_lk.unlock();
      kivo_task_sys.service_restart();
      return run_end::stopped;  // pending until the trial ends
    }
    if (is_final(after)) {
      const std::optional<bool> main_installed = finish(n);
      if (main_installed && trial == kivo_self_update_turn::ended) {
        kivo_self_update_forget();  // its task is finished and saved
      }
      completed_lk.unlock();
      pending_lk.unlock();
      // A self-update restarts when its trial begins, not when it ends (nor when the old
      // version stays).
      if (main_installed.value_or(false) && trial == kivo_self_update_turn::none) {
        kivo_task_sys.service_restart();
      }
      return main_installed ? run_end::ended : run_end::stopped;
    }
    t.status_time = kivo_task_sys.now();
    (void)kivo_task_work_save();
    kivo_task_save_to_config(false, false);
    if (retried(after)) {
      KLOG_INFO("task ID: %d, %s, next attempt in %lld ms", t.id, kivo_task_status_str(after),
                static_cast<long long>(work.next_attempt_ms - kivo_task_sys.now_ms()));
      return run_end::waits;
    }
  }
}

// The next attempt of the pending task T: milliseconds since the epoch, 0 when it may run now. A
// time further off than the longest back-off (the clock was set back) is now.
int64_t next_attempt_of(const kivo_task &t) {
  const kivo_task_work *work = kivo_task_work_find(t.id);
  if (work == nullptr || !retried(t.status)) {
    return 0;
  }
  const int64_t longest = backoff_ms(KIVO_TASK_STATUS_DOWNLOAD_FAILED, FAILURES_PER_ROUND - 1);
  return work->next_attempt_ms - kivo_task_sys.now_ms() > longest ? 0 : work->next_attempt_ms;
}

// The pending tasks that may run: the first unfinished task of each app (an app's tasks run in
// the order they were received, which the pending order keeps), in the pending order.
std::vector<kivo_list_node<kivo_task> *> runnable_tasks() {
  std::vector<kivo_list_node<kivo_task> *> out;
  std::set<std::string> apps;
  std::lock_guard lk(kivo_pending_task_list->mutex);
  for (auto *n = kivo_pending_task_list->head.get(); n != nullptr; n = n->next) {
    if (n->data && apps.insert(n->data->app_name.value_or("")).second) {
      out.push_back(n);
    }
  }
  return out;
}

}  // namespace

kivo_task_pass kivo_pending_task_list_process() {
  kivo_task_pass pass;
  if (!kivo_pending_task_list || !kivo_completed_task_list) {
    return pass;
  }
  auto earliest = [&pass](int64_t at) {
    pass.next_attempt_ms = pass.next_attempt_ms ? std::min(*pass.next_attempt_ms, at) : at;
  };
  // Only this thread adds or removes pending tasks: the nodes stay valid until processed.
  for (kivo_list_node<kivo_task> *n : runnable_tasks()) {
    if (kivo_task_stop_requested()) {
      pass.stopped = true;
      return pass;
    }
    if (!n->data) {
      continue;
    }
    if (const int64_t due = next_attempt_of(*n->data); due > kivo_task_sys.now_ms()) {
      earliest(due);
      continue;
    }
    const int32_t id = n->data->id;
    switch (process_one(n)) {
      case run_end::ended:
        pass.ended = true;
        break;
      case run_end::waits:
        if (const kivo_task_work *work = kivo_task_work_find(id)) {
          earliest(work->next_attempt_ms);
        }
        break;
      case run_end::stopped:
        if (kivo_task_stop_requested()) {
          pass.stopped = true;
          return pass;
        }
        break;  // its final status could not be saved: taken up again at the next run
    }
  }
  return pass;
}

kivo_event_thread kivo_task_processor_thread;  // stop flag and wake-up under its mutex

void kivo_task_processor_wake() {
  kivo_task_system_wake();
  kivo_event_thread_wake(&kivo_task_processor_thread);
}

void task_processor_thread_init_callback(void * /*arg*/) {
  KLOG_DEBUG("task_processor_thread_init_callback");
  kivo_package_check_local();
  kivo_package_list_print(true);
  kivo_get_app_from_config();
  kivo_app_check_main(true, true, true);
  kivo_app_list_print(true);
  kivo_path_index_build();
  // Loads tasks.json (resetting an unusable file) and logs both task lists.
  kivo_get_task_from_config();
  kivo_task_work_load();
  kivo_proto_task_load_from_config();
}

void task_processor_thread_loop_callback(void * /*arg*/) {
  KLOG_DEBUG("----------------task_processor_thread_loop_callback start----------------");
  // Between the attempts of a failing step the received tasks are taken in and the tasks of the
  // other apps run; the run ends when no task waits for an attempt.
  while (!kivo_task_stop_requested()) {
    if (!kivo_list_is_empty(kivo_proto_task_list.get())) {
      kivo_proto_task_list_process();
    }
    if (kivo_list_is_empty(kivo_pending_task_list.get())) {
      break;
    }
    const kivo_task_pass pass = kivo_pending_task_list_process();
    kivo_app_check_main(true, true, true);
    if (pass.stopped) {
      break;
    }
    if (pass.ended) {
      continue;  // the next task of that app may run now
    }
    if (!pass.next_attempt_ms) {
      break;
    }
    kivo_task_sys.wait(*pass.next_attempt_ms - kivo_task_sys.now_ms());
  }
  KLOG_DEBUG("----------------task_processor_thread_loop_callback end----------------");
}

void task_processor_thread_stop_callback(void * /*arg*/) {
  KLOG_DEBUG("task_processor_thread_stop_callback");
}
