#include "kivo_rollback.h"

#include <mutex>
#include <string>

#include "kivo_app.h"
#include "kivo_execute_download.h"
#include "kivo_execute_remove.h"
#include "kivo_execute_script.h"
#include "kivo_execute_unpack.h"
#include "kivo_file.h"
#include "kivo_json.h"
#include "kivo_option.h"
#include "kivo_package.h"
#include "kivo_preserve.h"
#include "kivo_step.h"
#include "kivo_task_system.h"
#include "kivo_task_work.h"
#include "libkivo_log.h"

namespace {

// The steps in their order; the record names the next one to do.
enum step_t : int { REMOVE_NEW = 0, UNPACK_OLD = 1, POST_UNPACK_OLD = 2, DONE = 3 };

using rollback_record = kivo_task_work_rollback;

// Statuses at which an install has begun to change the node (removal, scripts, unpacking), and
// among them those at which the new version's files may be there.
bool touched_node(int32_t s) {
  switch (s) {
    case KIVO_TASK_STATUS_PRE_REMOVING:
    case KIVO_TASK_STATUS_REMOVING:
    case KIVO_TASK_STATUS_POST_REMOVING:
    case KIVO_TASK_STATUS_PRE_UNPACKING:
    case KIVO_TASK_STATUS_UNPACKING:
    case KIVO_TASK_STATUS_POST_UNPACKING:
    case KIVO_TASK_STATUS_PRE_REMOVAL_FAILED:
    case KIVO_TASK_STATUS_REMOVAL_FAILED:
    case KIVO_TASK_STATUS_POST_REMOVAL_FAILED:
    case KIVO_TASK_STATUS_PRE_UNPACKING_FAILED:
    case KIVO_TASK_STATUS_UNPACKING_FAILED:
    case KIVO_TASK_STATUS_POST_UNPACKING_FAILED:
      return true;
    default:
      return false;
  }
}
bool unpack_began(int32_t s) {
  return s == KIVO_TASK_STATUS_UNPACKING || s == KIVO_TASK_STATUS_UNPACKING_FAILED ||
         s == KIVO_TASK_STATUS_POST_UNPACKING || s == KIVO_TASK_STATUS_POST_UNPACKING_FAILED;
}

// A task like T for VERSION of its app, through which the step operations reach that package.
kivo_task for_version(const kivo_task &t, const std::string &version) {
  kivo_task v;
  v.app_name = t.app_name;
  v.target_version = version;
  v.id = t.id;
  v.action = KIVO_TASK_ACTION_INSTALL;
  v.status = t.status;
  return v;
}

// Removes what the new version unpacked (its file list was written before its first entry), and
// for a first deb or ipk install runs its postrm to abort the install.
void remove_new(const kivo_task &t, const rollback_record &r) {
  kivo_task probe = for_version(t, r.new_version);
  kivo_step_locks locks;
  kivo_package *package = kivo_step_open_target(probe, true, true, locks);
  if (package == nullptr) {
    return;
  }
  // The conffiles stay for the old version's unpacking to settle against what this version
  // shipped; after a first install only those the node had before stay.
  if (remove_files(package, r.old_version ? kivo_conffile_removal::abort_upgrade
                                          : kivo_conffile_removal::abort_install) != 0) {
    KLOG_WARN("no file list of %s %s: nothing of it to remove", t.app_name->c_str(),
              r.new_version.c_str());
  }
  if (!r.old_version && (package->package_type == KIVO_PACKAGE_TYPE_DEB ||
                         package->package_type == KIVO_PACKAGE_TYPE_IPK)) {
    // As dpkg unwinds a failed first install: "postrm abort-install".
    if (kivo_run_control_script(probe, package, KIVO_HOOK_POST_REMOVE, KIVO_SCRIPT_ABORT_INSTALL,
                                std::string(), r.new_version) != 0) {
      KLOG_WARN("postrm of %s %s failed while aborting its install", t.app_name->c_str(),
                r.new_version.c_str());
    }
  }
}

// The reason a step of the rollback gave up: the step's own message, else FALLBACK.
std::string reason(const kivo_task &v, const char *fallback) {
  return v.error_msg && !v.error_msg->empty() ? *v.error_msg : fallback;
}

// Unpacks OLD again (its package file fetched once more when it is gone) and restores what this
// task preserved. The failure's text, or none.
std::optional<std::string> unpack_old(const kivo_task &t, const std::string &old,
                                      const std::optional<std::string> &unpacked) {
  kivo_task v = for_version(t, old);
  // OLD's files are gone or about to be overwritten: what it needs is the room its own data takes.
  if (kivo_execute_download(&v, true, true, kivo_space_need::restore) != 0) {
    return reason(v, "Package file cannot be had");
  }
  if (kivo_execute_unpack(&v, true, true, unpacked, kivo_space_need::restore) != 0) {
    return reason(v, "Unpacking failed");
  }
  return std::nullopt;
}

std::optional<std::string> post_unpack_old(const kivo_task &t, const std::string &old) {
  kivo_task v = for_version(t, old);
  int result = -2;
  {
    kivo_step_locks locks;
    if (kivo_package *package = kivo_step_open_target(v, true, true, locks)) {
      // As dpkg unwinds a failed upgrade: deb and ipk get "postinst abort-upgrade NEW" (NEW the
      // task's target version); a kpkg's post_unpack.sh runs as at any install.
      result = kivo_run_control_script(v, package, KIVO_HOOK_POST_UNPACK, KIVO_SCRIPT_ABORT_UPGRADE,
                                       old, t.target_version.value_or(""));
    }
  }
  if (result != 0) {
    return reason(v, "Post-unpacking script execution failure");
  }
  return std::nullopt;
}

void flag_reinstall_required(const std::string &name) {
  std::lock_guard lk(kivo_app_list->mutex);
  if (kivo_app *app = kivo_app_find_by_name(name.c_str(), false)) {
    app->flags |= APP_FLAG_REINSTREQ;
    kivo_set_app_config(false);
  }
}

// Whether APP (registered, without a package record) is installed at a version other than T's
// whose record was lost; the main app as shipped never had one.
bool lost_record(const kivo_task &t, const kivo_step_app &app) {
  return app.registered && app.package == nullptr && !app.version.empty() &&
         app.version != t.target_version && *t.app_name != KIVO_MAIN_APP_NAME;
}

// Why the installed version OLD of T's app could not be put back now; none when its package file
// is in the store with matching digests, or has just been fetched again from its source.
std::optional<std::string> way_back_lost(const kivo_task &t, const std::string &old) {
  kivo_task v = for_version(t, old);
  {
    kivo_step_locks locks;
    kivo_package *package = kivo_step_open_target(v, true, true, locks);
    if (package == nullptr) {
      return "no package record";
    }
    const std::string file = kivo_step_path(kivo_package_get_package_file, package);
    if (kivo_path_exists(file, false) &&
        check_package_file_hash(package, nullptr, file.c_str()) == 0) {
      return std::nullopt;
    }
  }
  if (kivo_execute_download(&v, true, true) != 0) {
    return reason(v, kivo_execute_download_failure().c_str());
  }
  return std::nullopt;
}

// Carries out the rollback that WORK records for T from the step it reached.
int run(kivo_task &t, kivo_task_work &work) {
  rollback_record &r = *work.rollback;
  const std::string &app_name = work.app_name;
  while (r.step != DONE) {
    if (kivo_task_stop_requested()) {
      return KIVO_ROLLBACK_STOPPED;
    }
    KLOG_INFO("task ID: %d, rollback step %d of %s", t.id, r.step, app_name.c_str());
    std::optional<std::string> failed;
    const int32_t step_no = KIVO_TASK_WORK_ROLLBACK_STEP + r.step;
    const bool started_too_often = kivo_task_work_start(work, step_no) >= KIVO_TASK_STEP_STARTS_MAX;
    if (started_too_often) {
      // The step never ended: a stop or crash each time (a script that stops the daemon).
      failed = "interrupted " + std::to_string(KIVO_TASK_STEP_STARTS_MAX) + " times";
      KLOG_ERROR("task ID: %d, rollback step %d of %s interrupted %d times", t.id, r.step,
                 app_name.c_str(), KIVO_TASK_STEP_STARTS_MAX);
    }
    switch (started_too_often ? DONE : r.step) {
      case DONE:
        break;
      case REMOVE_NEW:
        if (r.unpacked) {
          remove_new(t, r);
        }
        break;
      case UNPACK_OLD:
        // Files never removed nor overwritten stay as they are: unpacking them again would undo
        // the operator's changes that no preserve path covers.
        failed = r.old_version && (r.old_touched || r.unpacked)
                     ? unpack_old(t, *r.old_version,
                                  r.unpacked ? std::optional(r.new_version) : std::nullopt)
                     : std::nullopt;
        break;
      case POST_UNPACK_OLD:
        failed = r.old_version ? post_unpack_old(t, *r.old_version) : std::nullopt;
        break;
      default:
        failed = "unknown rollback step";
        break;
    }
    // A step cut short by a stop is done again at the next start.
    if (kivo_task_stop_requested()) {
      return KIVO_ROLLBACK_STOPPED;
    }
    kivo_task_work_end(work);
    r.failure = failed;
    r.step = failed ? DONE : r.step + 1;
    if (kivo_task_work_save() != 0) {
      // Without its record a kill here would leave the rollback unfinished: say so now.
      r.failure = r.failure.value_or("Cannot write the rollback record");
      r.step = DONE;
    }
  }
  std::string message = r.error_msg;
  if (r.old_version) {
    if (r.failure) {
      message += "; rollback to " + *r.old_version + " failed: " + *r.failure;
      KLOG_ERROR("task ID: %d, rollback of %s to %s failed: %s", t.id, app_name.c_str(),
                 r.old_version->c_str(), r.failure->c_str());
      flag_reinstall_required(app_name);
    } else {
      message += "; rolled back to " + *r.old_version;
      KLOG_INFO("task ID: %d, %s rolled back to %s", t.id, app_name.c_str(),
                r.old_version->c_str());
    }
  }
  t.error_msg = message;
  if (!r.failure) {
    kivo_preserve_discard(app_name);  // the copies this work preserved are back in place
  }
  return KIVO_ROLLBACK_DONE;
}

}  // namespace

int kivo_rollback_start(kivo_task &t, int32_t failed_at) {
  if (t.action != KIVO_TASK_ACTION_INSTALL || !t.app_name || !t.target_version ||
      !touched_node(failed_at)) {
    return KIVO_ROLLBACK_NONE;
  }
  rollback_record r;
  r.unpacked = unpack_began(failed_at);
  {
    auto package_lk = kivo_package_list_lock();
    const kivo_step_app app = kivo_step_find_app(t);
    if (app.registered && app.package != nullptr) {
      r.old_version = app.package->version;
      r.old_touched = !kivo_app_flag_check(app.flags, APP_FLAG_NOPRUNE) &&
                      failed_at != KIVO_TASK_STATUS_PRE_REMOVING &&
                      failed_at != KIVO_TASK_STATUS_PRE_REMOVAL_FAILED;
    } else if (r.unpacked && lost_record(t, app)) {
      // Unpacked over a version whose record is gone: it cannot come back, and the rollback
      // says so (REINSTREQ) rather than clean up as after a first install.
      r.old_version = app.version;
    }
  }
  if (!r.old_version && !r.unpacked) {
    return KIVO_ROLLBACK_NONE;  // a first install that has put nothing on the node
  }
  r.new_version = *t.target_version;
  r.error_msg = t.error_msg.value_or("");
  KLOG_INFO("task ID: %d failed at %s, rolling %s back", t.id, kivo_task_status_str(failed_at),
            t.app_name->c_str());
  kivo_task_work &work = kivo_task_work_of(t.id, *t.app_name);
  work.rollback = std::move(r);
  if (kivo_task_work_save() != 0) {
    // Going on without a record is still better than leaving the app broken.
    KLOG_WARN("task ID: %d, rollback runs without its record", t.id);
  }
  return run(t, work);
}

void kivo_rollback_check_way_back(const kivo_task &t) {
  if (t.action != KIVO_TASK_ACTION_INSTALL || !t.app_name || !t.target_version) {
    return;
  }
  std::string old;
  bool record = false;
  {
    auto package_lk = kivo_package_list_lock();
    const kivo_step_app app = kivo_step_find_app(t);
    if (!app.registered || app.version.empty() || app.version == *t.target_version ||
        (app.package == nullptr && !lost_record(t, app))) {
      return;  // a first install, a reinstall, or the main app as shipped
    }
    old = app.version;
    record = app.package != nullptr;
  }
  if (auto lost =
          record ? way_back_lost(t, old) : std::optional<std::string>("no package record")) {
    KLOG_WARN("task ID: %d, no way back to %s: %s", t.id, old.c_str(), lost->c_str());
  }
}

bool kivo_rollback_pending(const kivo_task &t) {
  const kivo_task_work *work = kivo_task_work_find(t.id);
  return work != nullptr && work->rollback;
}

int kivo_rollback_resume(kivo_task &t) {
  kivo_task_work *work = kivo_task_work_find(t.id);
  if (work == nullptr || !work->rollback) {
    return KIVO_ROLLBACK_DONE;
  }
  KLOG_INFO("task ID: %d, finishing the rollback of %s", t.id, work->app_name.c_str());
  return run(t, *work);
}
