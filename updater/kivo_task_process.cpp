#include "kivo_task_process.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kivo_app.h"
#include "kivo_event.h"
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
#include "kivo_step.h"
#include "kivo_task.h"
#include "kivo_task_attempt.h"
#include "kivo_task_intake.h"
#include "kivo_task_system.h"
#include "libkivo_log.h"

const kivo_event_thread_func task_processor_thread_func = {
    task_processor_thread_init_callback,
    task_processor_thread_loop_callback,
    task_processor_thread_stop_callback,
};

namespace {

constexpr uint64_t MAX_FAILURES = 5;

bool is_final(int32_t status) {
  return status == KIVO_TASK_STATUS_ERROR || status == KIVO_TASK_STATUS_INSTALLED ||
         status == KIVO_TASK_STATUS_UNINSTALLED;
}

int32_t ended_by_script(kivo_task &t, const char *message) {
  t.error_msg = message;
  return KIVO_TASK_STATUS_ERROR;
}

// The status after a failed download of T: DOWNLOAD_FAILED, or ERROR once its downloads have
// been failing for longer than the give-up time (no retry would end otherwise).
int32_t download_failed(kivo_task &t) {
  const std::string &reason = kivo_execute_download_failure();
  const int64_t now = kivo_task_sys.now();
  const int64_t since = kivo_task_attempt_download_failed(t.id, now, reason);
  const int64_t give_up = kivo_option_info ? kivo_option_info->task_give_up : 86400;
  if (now - since <= give_up) {
    return KIVO_TASK_STATUS_DOWNLOAD_FAILED;
  }
  const std::string message =
      "Download failed for " + std::to_string(now - since) + " s: " + reason;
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

// The status after one step of T; FAILURES is the number of failed attempts so far in this run.
int32_t step(kivo_task &t, uint64_t failures) {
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
      if (result == -1) {
        return download_failed(t);
      }
      if (result != 0) {
        return outcome(result, 0, KIVO_TASK_STATUS_DOWNLOAD_FAILED);
      }
      kivo_task_attempt_download_done(t.id);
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
    case KIVO_TASK_STATUS_DOWNLOAD_FAILED:
      KLOG_INFO("task ID: %d, download failed, sleep %lus", t.id,
                static_cast<unsigned long>(failures * 5));
      kivo_task_sys.pause(static_cast<unsigned>(failures * 5));
      return KIVO_TASK_STATUS_DOWNLOADING;
    case KIVO_TASK_STATUS_UNPACKING_FAILED:
      kivo_task_sys.pause(static_cast<unsigned>(failures));
      return KIVO_TASK_STATUS_UNPACKING;
    case KIVO_TASK_STATUS_REMOVAL_FAILED:
      kivo_task_sys.pause(static_cast<unsigned>(failures));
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
std::optional<bool> finish(kivo_list_node<kivo_task> *n, uint64_t failures) {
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
  kivo_task_attempt_forget(id);
  KLOG_DEBUG("failures: %lu", static_cast<unsigned long>(failures));
  return main_installed;
}

// Runs the attempts of the pending task at node N. False when a stop was requested.
bool process_one(kivo_list_node<kivo_task> *n) {
  {
    const kivo_task &t = *n->data;
    KLOG_INFO("start process task ID: %d, app_name: %s, target_version: %s, action: %s", t.id,
              t.app_name ? t.app_name->c_str() : "(null)",
              t.target_version ? t.target_version->c_str() : "(null)",
              kivo_task_action_str(t.action));
  }
  uint64_t failures = 0;
  while (failures < MAX_FAILURES) {
    if (kivo_task_stop_requested()) {
      return false;
    }
    std::unique_lock pending_lk(kivo_pending_task_list->mutex);
    std::unique_lock completed_lk(kivo_completed_task_list->mutex);
    kivo_task &t = *n->data;
    KLOG_INFO("--[%s]--", kivo_task_status_str(t.status));
    const int32_t before = t.status;
    int32_t after = KIVO_TASK_STATUS_ERROR;
    int rollback = KIVO_ROLLBACK_NONE;
    // Only the working steps count: the pauses between attempts may be cut by a stop any number
    // of times without harm.
    const bool working = before >= KIVO_TASK_STATUS_DOWNLOADING;
    // A task of the main app waits while a self-update is on trial; the trial's own task ends
    // with it.
    const kivo_self_update_turn trial = kivo_self_update_task(t);
    if (trial == kivo_self_update_turn::wait) {
      return true;
    }
    if (trial == kivo_self_update_turn::ended) {
      after = t.status;
    } else if (kivo_rollback_pending_task() == t.id) {
      // A rollback that a stop or a crash interrupted is finished before anything else.
      rollback = kivo_rollback_resume(t);
    } else if (working && kivo_task_attempt_start(t.id, before) >= KIVO_TASK_STEP_STARTS_MAX) {
      // The step never ended: a stop or crash each time (a script that stops the daemon).
      t.error_msg = std::string("Step ") + kivo_task_status_str(before) + " interrupted " +
                    std::to_string(KIVO_TASK_STEP_STARTS_MAX) + " times";
      KLOG_ERROR("task ID: %d, %s", t.id, t.error_msg->c_str());
      rollback = kivo_rollback_start(t, before);
    } else if ((before == KIVO_TASK_STATUS_PRE_REMOVING ||
                before == KIVO_TASK_STATUS_PRE_UNPACKING) &&
               kivo_self_update_keep(t) != 0) {
      after = KIVO_TASK_STATUS_ERROR;  // nothing touched yet: no rollback
    } else {
      after = step(t, failures);
      if (after == KIVO_TASK_STATUS_ERROR && !kivo_task_stop_requested()) {
        rollback = kivo_rollback_start(t, before);
      }
    }
    if (kivo_task_stop_requested()) {
      // The interrupted step is done again from its beginning at the next start: the saved
      // status stays what it was.
      t.status = before;
      KLOG_INFO("task ID: %d stopped at %s", t.id, kivo_task_status_str(before));
      return false;
    }
    if (working) {
      kivo_task_attempt_end(t.id);
    }
    t.status = after;
    if (trial == kivo_self_update_turn::none && after == KIVO_TASK_STATUS_INSTALLED && t.app_name &&
        *t.app_name == KIVO_MAIN_APP_NAME && kivo_self_update_begin(t)) {
      // On trial: the task stays pending at its last status until the new version is confirmed
      // or the old one is back.
      t.status = before;
      t.status_time = kivo_task_sys.now();
      kivo_task_save_to_config(false, false);
      completed_lk.unlock();
      pending_lk.unlock();
      kivo_task_sys.service_restart();
      return true;
    }
    if (is_final(after)) {
      const std::optional<bool> main_installed = finish(n, failures);
      if (main_installed && trial == kivo_self_update_turn::ended) {
        kivo_self_update_forget();  // its task is finished and saved
      }
      if (main_installed && rollback == KIVO_ROLLBACK_DONE) {
        kivo_rollback_forget();  // its task is finished and saved
      }
      completed_lk.unlock();
      pending_lk.unlock();
      // A self-update restarts when its trial begins, not when it ends (nor when the old
      // version stays).
      if (main_installed.value_or(false) && trial == kivo_self_update_turn::none) {
        kivo_task_sys.service_restart();
      }
      return true;
    }
    t.status_time = kivo_task_sys.now();
    kivo_task_save_to_config(false, false);
    KLOG_DEBUG("failures: %lu", static_cast<unsigned long>(failures));
    completed_lk.unlock();
    pending_lk.unlock();
    // A step that succeeded is followed at once by the next; a failed one waits a second before
    // its back-off, as the retries always have.
    if (after < KIVO_TASK_STATUS_ERROR) {
      ++failures;
      kivo_task_sys.pause(1);
    }
  }
  return true;
}

}  // namespace

void kivo_pending_task_list_process() {
  if (!kivo_pending_task_list || !kivo_completed_task_list) {
    return;
  }
  kivo_list_node<kivo_task> *n = nullptr;
  kivo_list_node<kivo_task> *rolling = nullptr;
  {
    std::lock_guard lk(kivo_pending_task_list->mutex);
    n = kivo_pending_task_list->head.get();
    if (auto id = kivo_rollback_pending_task()) {
      // The task of an unfinished rollback runs first; a record whose task is gone was finished.
      rolling =
          kivo_list_find_node(kivo_pending_task_list.get(), KIVO_TASK_FIND_BY_ID, &*id, false);
      if (rolling == nullptr) {
        kivo_rollback_forget();
      }
    }
  }
  if (rolling != nullptr && rolling != n) {
    // Only this thread removes pending tasks: the node stays valid until it is processed.
    if (rolling->data && !process_one(rolling)) {
      return;
    }
    std::lock_guard lk(kivo_pending_task_list->mutex);
    n = kivo_pending_task_list->head.get();
  }
  while (n != nullptr) {
    // Only this thread adds or removes pending tasks; the successor is noted before T may go.
    kivo_list_node<kivo_task> *next = nullptr;
    {
      std::lock_guard lk(kivo_pending_task_list->mutex);
      next = n->next;
    }
    if (n->data && !process_one(n)) {
      return;
    }
    n = next;
  }
}

void kivo_task_processor_wake() { kivo_event_thread_wake(&kivo_thread_list[0]); }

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
  kivo_proto_task_load_from_config();
}

void task_processor_thread_loop_callback(void * /*arg*/) {
  KLOG_DEBUG("----------------task_processor_thread_loop_callback start----------------");
  if (!kivo_list_is_empty(kivo_proto_task_list.get())) {
    kivo_proto_task_list_process();
  }
  if (!kivo_list_is_empty(kivo_pending_task_list.get())) {
    kivo_pending_task_list_process();
    kivo_app_check_main(true, true, true);
  }
  KLOG_DEBUG("----------------task_processor_thread_loop_callback end----------------");
}

void task_processor_thread_stop_callback(void * /*arg*/) {
  KLOG_DEBUG("task_processor_thread_stop_callback");
}
