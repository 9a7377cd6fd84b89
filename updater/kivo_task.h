// The task lists (received, pending, completed), the task store tasks.json, and the task
// processor thread's callbacks.
//
// Threads: the task processor uses all three lists; the update check (loop thread and command
// listener) appends to the received list; the task report (loop thread) holds the pending and the
// completed mutex while it reads and resets the completed list. Lock order: pending, completed,
// received, then the package registry, then the app list (kivo_lock_order.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kivo_common.h"

/// Action codes (2 bits); 3 is named "none" like 0.
inline constexpr int32_t KIVO_TASK_ACTION_NONE = 0;
inline constexpr int32_t KIVO_TASK_ACTION_INSTALL = 1;
inline constexpr int32_t KIVO_TASK_ACTION_UNINSTALL = 2;

/// Status codes: negative are failures, 0 queued, positive results and steps of execution.
enum kivo_task_status : int32_t {
  KIVO_TASK_STATUS_PRE_UNPACKING_FAILED = -8,
  KIVO_TASK_STATUS_POST_UNPACKING_FAILED = -7,
  KIVO_TASK_STATUS_PRE_REMOVAL_FAILED = -6,
  KIVO_TASK_STATUS_POST_REMOVAL_FAILED = -5,
  KIVO_TASK_STATUS_DOWNLOAD_FAILED = -4,
  KIVO_TASK_STATUS_UNPACKING_FAILED = -3,
  KIVO_TASK_STATUS_REMOVAL_FAILED = -2,
  KIVO_TASK_STATUS_ERROR = -1,
  KIVO_TASK_STATUS_WAIT = 0,
  KIVO_TASK_STATUS_INSTALLED = 1,
  KIVO_TASK_STATUS_UNINSTALLED = 2,
  KIVO_TASK_STATUS_MERGED = 3,
  KIVO_TASK_STATUS_DOWNLOADING = 4,
  KIVO_TASK_STATUS_PRE_UNPACKING = 5,
  KIVO_TASK_STATUS_UNPACKING = 6,
  KIVO_TASK_STATUS_POST_UNPACKING = 7,
  KIVO_TASK_STATUS_PRE_REMOVING = 8,
  KIVO_TASK_STATUS_REMOVING = 9,
  KIVO_TASK_STATUS_POST_REMOVING = 10,
};

/// Match kinds of kivo_task_find_func: key const int32_t * task id, or const char * app name.
inline constexpr int32_t KIVO_TASK_FIND_BY_ID = 0;
inline constexpr int32_t KIVO_TASK_FIND_BY_APP_NAME = 2;

/// One task on the pending or the completed list.
struct kivo_task {
  std::optional<std::string> app_name;
  std::optional<std::string> target_version;
  std::optional<std::string> error_msg;  // failure text reported to the server
  int64_t status_time = 0;               // seconds since the epoch of the last status change
  int32_t status = KIVO_TASK_STATUS_WAIT;
  int32_t id = 0;
  int32_t action = KIVO_TASK_ACTION_NONE;  // 0 to 3
  int32_t priority = 0;                    // pending order among the apps' tasks, higher first
};

/// One task as the server sent it, on the received list.
struct kivo_proto_task {
  std::optional<std::string> app_name;
  std::optional<std::string> target_version;
  std::optional<std::string> src;  // package source, for the manifest fetch
  int32_t id = 0;
  int32_t action = KIVO_TASK_ACTION_NONE;  // the server's "action", low two bits
  bool force = false;
};

/// The lists, created by kivo_task_init; each guarded by its own mutex.
extern kivo_list_ptr<kivo_task> kivo_pending_task_list;      // execution order
extern kivo_list_ptr<kivo_task> kivo_completed_task_list;    // completion order
extern kivo_list_ptr<kivo_proto_task> kivo_proto_task_list;  // arrival order

/// Creates the pending, completed and received lists. 0, or -1 after an ERROR naming the list
/// (the lists already made are destroyed).
[[nodiscard]] int kivo_task_init();
/// Destroys the pending, completed and received lists, in this order.
void kivo_task_destroy();

/// Name of a status code; "ERROR" outside -8 to 10.
[[nodiscard]] const char *kivo_task_status_str(int32_t status);
/// Name of an action code: "none", "install", "uninstall", "none".
[[nodiscard]] const char *kivo_task_action_str(int32_t action);

/// A new WAIT task of priority 50 stamped now, from PROTO's name, version, id and action. None
/// after ERROR "app name is NULL" when PROTO has no app name, or after a "calloc" report.
[[nodiscard]] std::unique_ptr<kivo_task> kivo_task_create_by_proto_task(
    const kivo_proto_task *proto);
/// A copy of TASK; none after a "calloc" report (kivo_report_no_memory) when memory runs out.
[[nodiscard]] std::unique_ptr<kivo_task> kivo_task_copy(const kivo_task &task);
/// Inserts TASK before the first pending task of strictly lower priority that comes after every
/// pending task of TASK's app (at the tail when there is none): priority orders the tasks of
/// different apps, an app's own run in the order they were received. 0, or -1 without a task or
/// list. LOCK: take the pending list mutex here.
int kivo_task_list_insert_pending(std::unique_ptr<kivo_task> task, bool lock);
/// Most tasks that wait in the received list: a server cannot make it grow without bound.
inline constexpr size_t KIVO_PROTO_TASK_LIST_MAX = 1000;
/// Results of kivo_proto_task_list_add.
inline constexpr int KIVO_PROTO_TASK_ADDED = 0;
inline constexpr int KIVO_PROTO_TASK_WAITING = 1;   // a task of that id already waits: not added
inline constexpr int KIVO_PROTO_TASK_DROPPED = -1;  // the list is full (or missing): not added
/// Appends PROTO to the received list unless a task of its id waits there already or the list
/// holds KIVO_PROTO_TASK_LIST_MAX tasks; one of the results above. LOCK: take the received list
/// mutex here.
int kivo_proto_task_list_add(std::unique_ptr<kivo_proto_task> proto, bool lock);
/// Empties the completed list and logs "reset completed task list". LOCK as above.
void kivo_completed_task_list_reset(bool lock);
/// Empties the received list and logs "reset recv task list". LOCK as above.
void kivo_proto_task_list_reset(bool lock);

/// Writes the pending and the completed list to tasks.json (crash-safe: a failure leaves the old
/// file whole). With true flags it holds one list mutex at a time; callers holding both pass
/// false for both. 0 or -1.
int kivo_task_save_to_config(bool pending_lock, bool completed_lock);
/// Loads tasks.json into the pending and completed lists (once, at the task processor's start),
/// resetting an unusable file; then logs both lists.
void kivo_get_task_from_config();
/// Name of the file in the configuration directory that keeps the received list across a stop.
inline constexpr const char *KIVO_RECEIVED_TASKS_FILE = "received_tasks.json";
/// Writes the received list to received_tasks.json (crash-safe), so that tasks an update check
/// took from the server survive a stop before the intake. LOCK: take the received list mutex
/// here. 0, or -1 after an ERROR (the old file stays whole).
int kivo_proto_task_save_to_config(bool lock);
/// Loads received_tasks.json into the received list (once, at the task processor's start, after
/// tasks.json): a task whose id is pending or completed already was taken in before the stop and
/// is left out. A missing file is an empty list; an unusable one is logged and ignored.
void kivo_proto_task_load_from_config();

/// Logs both lists at INFO, each under its mutex when its flag is true.
void kivo_task_list_print(bool pending_lock, bool completed_lock);

/// List callbacks.
void kivo_task_free_func(kivo_task *task);
bool kivo_task_find_func(int32_t kind, const void *key, const kivo_list_node<kivo_task> *node);
void kivo_task_print_func(const kivo_task *task);
void kivo_proto_task_free_func(kivo_proto_task *proto);
void kivo_proto_task_print_func(const kivo_proto_task *proto);
