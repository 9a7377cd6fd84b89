#include "kivo_task_intake.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivo_app.h"
#include "kivo_file.h"
#include "kivo_package.h"
#include "kivo_package_manifest.h"
#include "kivo_task.h"
#include "kivo_task_work.h"
#include "libkivo_log.h"

namespace {

constexpr int32_t PRIORITY_MIN = -100;
constexpr int32_t PRIORITY_MAX = 100;
// Given to a superseding task that has no action: below every valid priority, so it runs last.
constexpr int32_t PRIORITY_NO_ACTION = -101;

bool priority_valid(int32_t p) { return p >= PRIORITY_MIN && p <= PRIORITY_MAX; }

// What the intake needs of a registered app, read under the package list and the app list.
struct app_view {
  bool exists = false;
  std::string version;
  // The priority of the app's installed package; none when the app links no package.
  std::optional<int32_t> package_priority;
  // Whether VERSION is on the node whole: not flagged REINSTREQ, and the file list of its package
  // (when it has one) in the store.
  bool whole = false;
};

app_view look_up_app(const std::string &name) {
  app_view v;
  if (!kivo_app_list) {
    return v;
  }
  auto package_lk = kivo_package_list_lock();
  std::lock_guard app_lk(kivo_app_list->mutex);
  if (const kivo_app *app = kivo_app_find_by_name(name.c_str(), false)) {
    v.exists = true;
    v.version = app->version;
    v.whole = !kivo_app_flag_check(app->flags, APP_FLAG_REINSTREQ);
    if (app->package != nullptr) {
      v.package_priority = app->package->priority;
      char list[2048];
      kivo_package_get_file_list_file(app->package, list, sizeof list);
      v.whole = v.whole && kivo_path_exists(list, false);
    }
  }
  return v;
}

// Whether the node has R's app installed whole at R's target version now.
bool node_has(const kivo_proto_task &r) {
  const app_view app = look_up_app(*r.app_name);
  return app.exists && app.whole && !app.version.empty() && r.target_version &&
         app.version == *r.target_version;
}

bool app_registered(const std::string &name) {
  return kivo_app_list && kivo_app_find_by_name(name.c_str(), true) != nullptr;
}

void to_completed(std::unique_ptr<kivo_task> task) {
  if (task) {
    kivo_list_tail_add(kivo_completed_task_list.get(), std::move(task), false);
  }
}

void complete_as(const kivo_proto_task &r, int32_t status, const char *error_msg) {
  std::unique_ptr<kivo_task> task = kivo_task_create_by_proto_task(&r);
  if (!task) {
    return;
  }
  task->status = status;
  if (error_msg != nullptr) {
    task->error_msg = error_msg;
  }
  to_completed(std::move(task));
}

void queue(const kivo_proto_task &r, int32_t priority) {
  KLOG_INFO("task ID: %d, create new task", r.id);
  std::unique_ptr<kivo_task> task = kivo_task_create_by_proto_task(&r);
  if (task) {
    task->priority = priority;
    kivo_task_list_insert_pending(std::move(task), false);
  }
}

// The manifest of R's package, registered; none when it cannot be had or its priority is out of
// range, ERROR_MSG then the task's message (a refused signature has its own).
const kivo_package *fetch_manifest(const kivo_proto_task &r, std::string &error_msg) {
  error_msg = "Get package config from server failed";
  if (!r.app_name || !r.target_version || !r.src) {
    return nullptr;
  }
  const kivo_package *package = kivo_package_get_config_from_server(
      r.app_name->c_str(), r.target_version->c_str(), r.src->c_str(), true, &error_msg);
  return package != nullptr && priority_valid(package->priority) ? package : nullptr;
}

// The uninstall checks of a task that meets an earlier one: the priority of the app's package, or
// none after completing R as ERROR with the matching message.
std::optional<int32_t> uninstall_priority(const kivo_proto_task &r) {
  const app_view app = look_up_app(*r.app_name);
  if (!app.exists) {
    KLOG_INFO("task ID: %d, Try to uninstall an app that doesn't exist -> ERROR", r.id);
    complete_as(r, KIVO_TASK_STATUS_ERROR, "Try to uninstall an app that doesn't exist");
    return std::nullopt;
  }
  if (!app.package_priority) {
    KLOG_INFO("task ID: %d, try to uninstall an app with no package -> ERROR", r.id);
    complete_as(r, KIVO_TASK_STATUS_ERROR, "Try to uninstall an app with no package");
    return std::nullopt;
  }
  return app.package_priority;
}

kivo_list_node<kivo_task> *find_by_id(kivo_list<kivo_task> *list, int32_t id) {
  return kivo_list_find_node(list, KIVO_TASK_FIND_BY_ID, &id, false);
}

// Completes the task at node N of LIST as MERGED and removes it from LIST; what its work did
// (failed downloads of another version) is no part of the task that supersedes it.
void merge_away(kivo_list<kivo_task> *list, kivo_list_node<kivo_task> *n) {
  auto merged = kivo_task_copy(*n->data);
  if (!merged) {
    return;  // E stays where it is
  }
  merged->status = KIVO_TASK_STATUS_MERGED;
  const int32_t id = merged->id;
  to_completed(std::move(merged));
  kivo_list_remove_node(list, n, false);
  if (list == kivo_pending_task_list.get()) {
    kivo_task_work_forget(id);
  }
}

void meet_none(const kivo_proto_task &r);

// R meets the earlier task E (node N of LIST) of its app.
void meet_earlier(const kivo_proto_task &r, kivo_list<kivo_task> *list,
                  kivo_list_node<kivo_task> *n) {
  kivo_task &e = *n->data;
  if (r.action == KIVO_TASK_ACTION_INSTALL && e.action == KIVO_TASK_ACTION_INSTALL &&
      e.target_version && r.target_version && *e.target_version == *r.target_version) {
    if (list == kivo_completed_task_list.get() &&
        (e.status != KIVO_TASK_STATUS_INSTALLED || !node_has(r))) {
      // E's outcome is not what the node holds now (undone since, or never reached): R runs.
      KLOG_INFO("task ID: %d, task %d's outcome is not on the node, not merged", r.id, e.id);
      meet_none(r);
      return;
    }
    // The older ID is reported as merged; E goes on under the newer one, with all its work has
    // done so far (attempts, preserved copies, rollback).
    std::unique_ptr<kivo_task> merged = kivo_task_create_by_proto_task(&r);
    if (merged) {
      merged->status = KIVO_TASK_STATUS_MERGED;
      merged->priority = e.priority;
      merged->id = e.id;
      to_completed(std::move(merged));
      if (list == kivo_pending_task_list.get()) {
        kivo_task_work_hand_over(e.id, r.id);
      }
      e.id = r.id;
    }
    return;
  }
  // A task still waiting, downloading or failing to download has not touched the node: R
  // supersedes it (unless a rollback of its work has yet to clean up). One that is further on, or
  // finished, goes its way and R queues after it, to start once it has ended.
  const kivo_task_work *work =
      list == kivo_pending_task_list.get() ? kivo_task_work_find(e.id) : nullptr;
  const bool stuck =
      list == kivo_pending_task_list.get() && (work == nullptr || !work->rollback) &&
      (e.status == KIVO_TASK_STATUS_DOWNLOADING || e.status == KIVO_TASK_STATUS_DOWNLOAD_FAILED);
  if (e.status != KIVO_TASK_STATUS_WAIT && !stuck) {
    if (r.action == KIVO_TASK_ACTION_INSTALL) {
      std::string failure;
      const kivo_package *package = fetch_manifest(r, failure);
      if (package == nullptr) {
        KLOG_ERROR("task ID: %d, get package config from server failed -> ERROR", r.id);
        complete_as(r, KIVO_TASK_STATUS_ERROR, failure.c_str());
        return;
      }
      queue(r, package->priority);
    } else if (r.action == KIVO_TASK_ACTION_UNINSTALL) {
      if (auto p = uninstall_priority(r)) {
        queue(r, *p);
      }
    }
    return;
  }
  // E has not started: R supersedes it.
  int32_t priority = PRIORITY_NO_ACTION;
  if (r.action == KIVO_TASK_ACTION_UNINSTALL) {
    auto p = uninstall_priority(r);
    if (!p) {
      if (stuck && e.action == KIVO_TASK_ACTION_INSTALL && !look_up_app(*r.app_name).exists) {
        // The uninstall ends as for any app that is not there, and takes the stuck first install
        // with it.
        merge_away(list, n);
      }
      return;
    }
    if (!priority_valid(*p)) {
      KLOG_ERROR("task ID: %d, get package config from current app failed -> ERROR", r.id);
      complete_as(r, KIVO_TASK_STATUS_ERROR, "Get package config from current app failed");
      return;
    }
    priority = *p;
  } else if (r.action == KIVO_TASK_ACTION_INSTALL) {
    std::string failure;
    const kivo_package *package = fetch_manifest(r, failure);
    if (package == nullptr) {
      KLOG_ERROR("task ID: %d, get package config from server failed", r.id);
      complete_as(r, KIVO_TASK_STATUS_ERROR, failure.c_str());
      return;
    }
    priority = package->priority;
  }
  // E goes first: R then takes the place its priority gives it among the other apps' tasks.
  merge_away(list, n);
  queue(r, priority);
}

// R meets no earlier task of its app.
void meet_none(const kivo_proto_task &r) {
  if (r.action == KIVO_TASK_ACTION_UNINSTALL) {
    const app_view app = look_up_app(*r.app_name);
    if (!app.exists) {
      KLOG_INFO("task ID: %d, try to uninstall an app that doesn't exist -> ERROR", r.id);
      complete_as(r, KIVO_TASK_STATUS_ERROR, "Try to uninstall an app that doesn't exist");
      return;
    }
    if (app.version.empty()) {
      KLOG_INFO("task ID: %d, try to uninstall an app with no version -> ERROR", r.id);
      complete_as(r, KIVO_TASK_STATUS_ERROR, "Try to uninstall an app with no version");
      return;
    }
    const kivo_package *package =
        kivo_package_find(r.app_name->c_str(), app.version.c_str(), true, true);
    if (package == nullptr) {
      KLOG_INFO("task ID: %d, try to uninstall an app with no package -> ERROR", r.id);
      complete_as(r, KIVO_TASK_STATUS_ERROR, "Try to uninstall an app with no package");
      return;
    }
    queue(r, package->priority);
    return;
  }
  if (node_has(r)) {
    KLOG_INFO("task ID: %d, same as the current app version -> INSTALLED", r.id);
    complete_as(r, KIVO_TASK_STATUS_INSTALLED, nullptr);
    return;
  }
  std::string failure;
  const kivo_package *package = fetch_manifest(r, failure);
  if (package == nullptr) {
    KLOG_ERROR("task ID: %d, get package config from server failed -> ERROR", r.id);
    complete_as(r, KIVO_TASK_STATUS_ERROR, failure.c_str());
    return;
  }
  for (const auto &name : package->conflicting_apps) {
    if (!name || name->empty() || !app_registered(*name)) {
      continue;
    }
    KLOG_INFO("task ID: %d, conflicting app found -> ERROR", r.id);
    char message[256];
    (void)snprintf(message, sizeof message, "Conflicting app found: %s", name->c_str());
    complete_as(r, KIVO_TASK_STATUS_ERROR, message);
    return;
  }
  queue(r, package->priority);
}

void take_one(const kivo_proto_task &r) {
  kivo_list<kivo_task> *pending = kivo_pending_task_list.get();
  kivo_list<kivo_task> *completed = kivo_completed_task_list.get();
  if (find_by_id(pending, r.id) != nullptr || find_by_id(completed, r.id) != nullptr) {
    KLOG_INFO("A task with the same ID has been found");
    return;
  }
  if (!r.app_name) {
    KLOG_ERROR("app name is NULL");
    return;
  }
  kivo_list<kivo_task> *list = pending;
  auto *earlier =
      kivo_list_find_node(pending, KIVO_TASK_FIND_BY_APP_NAME, r.app_name->c_str(), false);
  if (earlier == nullptr) {
    list = completed;
    earlier =
        kivo_list_find_node(completed, KIVO_TASK_FIND_BY_APP_NAME, r.app_name->c_str(), false);
  }
  if (earlier != nullptr && earlier->data) {
    meet_earlier(r, list, earlier);
  } else {
    meet_none(r);
  }
}

}  // namespace

void kivo_proto_task_list_process() {
  if (!kivo_pending_task_list || !kivo_completed_task_list || !kivo_proto_task_list) {
    return;
  }
  // Copies of the received tasks are taken, so an update check never waits for this pass; the
  // tasks themselves stay on the list (and in received_tasks.json, whatever checks run
  // meanwhile) until tasks.json holds them.
  std::vector<kivo_proto_task> received;
  {
    std::lock_guard lk(kivo_proto_task_list->mutex);
    for (auto *n = kivo_proto_task_list->head.get(); n != nullptr; n = n->next) {
      if (n->data) {
        received.push_back(*n->data);
      }
    }
  }
  std::lock_guard pending_lk(kivo_pending_task_list->mutex);
  std::lock_guard completed_lk(kivo_completed_task_list->mutex);
  for (const auto &r : received) {
    take_one(r);
  }
  if (kivo_task_save_to_config(false, false) != 0) {
    return;  // taken again at the next pass: those tasks.json holds are known by their ids then
  }
  {
    std::lock_guard lk(kivo_proto_task_list->mutex);
    for (const auto &r : received) {
      for (auto *n = kivo_proto_task_list->head.get(); n != nullptr; n = n->next) {
        if (n->data && n->data->id == r.id) {
          kivo_list_remove_node(kivo_proto_task_list.get(), n, false);
          break;
        }
      }
    }
  }
  (void)kivo_proto_task_save_to_config(true);
}
