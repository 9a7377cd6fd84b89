#include "kivo_task.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "kivo_app.h"
#include "kivo_config.h"
#include "kivo_file.h"
#include "kivo_json.h"
#include "kivo_lock.h"
#include "kivo_option.h"
#include "kivo_package.h"
#include "libkivo_log.h"

kivo_list_ptr<kivo_task> kivo_pending_task_list;      // guarded by its own mutex
kivo_list_ptr<kivo_task> kivo_completed_task_list;    // guarded by its own mutex
kivo_list_ptr<kivo_proto_task> kivo_proto_task_list;  // guarded by its own mutex

namespace {

// Indexed by status + 8.
constexpr const char *status_names[] = {
    "PRE_UNPACKING_FAILED",
    "POST_UNPACKING_FAILED",
    "PRE_REMOVAL_FAILED",
    "POST_REMOVAL_FAILED",
    "DOWNLOAD_FAILED",
    "UNPACKING_FAILED",
    "REMOVAL_FAILED",
    "ERROR",
    "WAIT",
    "INSTALLED",
    "UNINSTALLED",
    "MERGED",
    "DOWNLOADING",
    "PRE_UNPACKING",
    "UNPACKING",
    "POST_UNPACKING",
    "PRE_REMOVING",
    "REMOVING",
    "POST_REMOVING",
};
// A status code becomes a table index by subtracting status_min: -8 gives 0
// (PRE_UNPACKING_FAILED), 0 gives 8 (WAIT) and 10 gives 18 (POST_REMOVING). A new status needs its
// name at the matching position and a moved bound, or the names written to tasks.json shift.
constexpr int32_t status_min = -8;
constexpr int32_t status_max = 10;

// Four entries cover every value of action & 3, so the lookup needs no range check.
constexpr const char *action_names[] = {"none", "install", "uninstall", "none"};

kivo_list_ptr<kivo_task> new_task_list() {
  kivo_list_ops<kivo_task> ops;
  ops.free = kivo_task_free_func;
  ops.find = kivo_task_find_func;
  ops.print = kivo_task_print_func;
  return kivo_list_create(ops);
}

// Inverse of kivo_task_status_str, used when tasks.json is read. Text that matches no name becomes
// ERROR, so an unknown status counts as a failure and not as a task still waiting to run.
int32_t status_from_str(const char *text) {
  for (int32_t code = status_min; code <= status_max; ++code) {
    if (strcmp(text, status_names[code - status_min]) == 0) {
      return code;
    }
  }
  return KIVO_TASK_STATUS_ERROR;
}

// Appends one object per task of LIST to ARRAY under LIST's mutex when LOCK. False after ERROR
// "json object create failed". Keys, actions and statuses are ASCII literals.
bool tasks_to_json(kivo_list<kivo_task> *list, json_t *array, bool lock) {
  auto lk = kivo_lock_if(list->mutex, lock);
  for (auto *n = list->head.get(); n != nullptr; n = n->next) {
    const kivo_task *task = n->data.get();
    if (task == nullptr) {
      continue;
    }
    json_ptr object(json_object());
    if (!object) {
      KLOG_ERROR("json object create failed");
      return false;
    }
    json_t *o = object.get();
    json_object_set_new_nocheck(o, "id", json_integer(task->id));
    // A value jansson refuses (text that is not UTF-8) is left out.
    (void)kivo_json_set_optional_string(o, "app_name", task->app_name);
    (void)kivo_json_set_optional_string(o, "target_version", task->target_version);
    json_object_set_new_nocheck(o, "action",
                                json_string_nocheck(kivo_task_action_str(task->action)));
    json_object_set_new_nocheck(o, "status",
                                json_string_nocheck(kivo_task_status_str(task->status)));
    json_object_set_new_nocheck(o, "status_time", json_integer(task->status_time));
    (void)kivo_json_set_optional_string(o, "error_msg", task->error_msg);
    json_object_set_new_nocheck(o, "priority", json_integer(task->priority));
    if (json_array_append_new(array, object.release()) != 0) {
      KLOG_ERROR("json object create failed");
      return false;
    }
  }
  return true;
}

// Builds a task from one element of "pending" or "completed"; none (after an ERROR) when a name
// it holds is unsafe as a store path.
std::unique_ptr<kivo_task> task_from_json(const json_t *element) {
  auto task = std::make_unique<kivo_task>();
  task->id = static_cast<int32_t>(json_integer_value(json_object_get(element, "id")));
  task->app_name = kivo_json_get_string(element, "app_name");
  task->target_version = kivo_json_get_string(element, "target_version");
  if ((task->app_name && !kivo_name_is_safe("app", task->app_name->c_str())) ||
      (task->target_version && !kivo_name_is_safe("version", task->target_version->c_str()))) {
    return nullptr;
  }
  const auto action = kivo_json_get_string(element, "action");
  task->action = action == "install"     ? KIVO_TASK_ACTION_INSTALL
                 : action == "uninstall" ? KIVO_TASK_ACTION_UNINSTALL
                                         : KIVO_TASK_ACTION_NONE;
  const auto status = kivo_json_get_string(element, "status");
  task->status = status ? status_from_str(status->c_str()) : KIVO_TASK_STATUS_WAIT;
  if (task->status != KIVO_TASK_STATUS_WAIT) {
    task->status_time = json_integer_value(json_object_get(element, "status_time"));
  }
  task->error_msg = kivo_json_get_string(element, "error_msg");
  task->priority = static_cast<int32_t>(kivo_json_get_integer(element, "priority"));
  return task;
}

}  // namespace

int kivo_task_init() {
  kivo_pending_task_list = new_task_list();
  if (!kivo_pending_task_list) {
    KLOG_ERROR("pending task list create failed");
    return -1;
  }
  kivo_completed_task_list = new_task_list();
  if (!kivo_completed_task_list) {
    KLOG_ERROR("completed task list create failed");
    kivo_list_destroy(std::move(kivo_pending_task_list));
    return -1;
  }
  // The received list gets no find callback; its duplicates are found by the loop in
  // kivo_proto_task_list_add.
  kivo_list_ops<kivo_proto_task> ops;
  ops.free = kivo_proto_task_free_func;
  ops.print = kivo_proto_task_print_func;
  kivo_proto_task_list = kivo_list_create(ops);
  if (!kivo_proto_task_list) {
    KLOG_ERROR("recv task list create failed");
    kivo_list_destroy(std::move(kivo_pending_task_list));
    kivo_list_destroy(std::move(kivo_completed_task_list));
    return -1;
  }
  return 0;
}

void kivo_task_destroy() {
  kivo_list_destroy(std::move(kivo_pending_task_list));
  kivo_list_destroy(std::move(kivo_completed_task_list));
  kivo_list_destroy(std::move(kivo_proto_task_list));
}

const char *kivo_task_status_str(int32_t status) {
  // This check must come before the table access, since any other code would index outside the 19
  // names.
  if (status < status_min || status > status_max) {
    return "ERROR";
  }
  return status_names[status - status_min];
}

// The mask keeps the low two bits, so 5 reads as 1 (install) and -1 reads as 3 (none).
const char *kivo_task_action_str(int32_t action) { return action_names[action & 3]; }

std::unique_ptr<kivo_task> kivo_task_create_by_proto_task(const kivo_proto_task *proto) {
  if (proto == nullptr || !proto->app_name) {
    KLOG_ERROR("app name is NULL");
    return nullptr;
  }
  try {
    auto task = std::make_unique<kivo_task>();
    task->app_name = proto->app_name;
    task->target_version = proto->target_version;
    task->id = proto->id;
    task->action = proto->action & 3;
    task->status = KIVO_TASK_STATUS_WAIT;
    task->status_time = time(nullptr);
    task->priority = 50;
    return task;
  } catch (const std::bad_alloc &) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "calloc");
    return nullptr;
  }
}

std::unique_ptr<kivo_task> kivo_task_copy(const kivo_task &task) {
  try {
    // The copy is memberwise: id, priority and status are the same as in the source, and the
    // strings are duplicated, so either task can be changed or destroyed on its own.
    return std::make_unique<kivo_task>(task);
  } catch (const std::bad_alloc &) {
    kivo_report_no_memory("calloc");
    return nullptr;
  }
}

int kivo_task_list_insert_pending(std::unique_ptr<kivo_task> task, bool lock) {
  if (!task || !kivo_pending_task_list) {
    return -1;
  }
  kivo_list<kivo_task> *list = kivo_pending_task_list.get();
  auto lk = kivo_lock_if(list->mutex, lock);
  // Never before a task of the same app: an app's tasks run in the order they were received.
  kivo_list_node<kivo_task> *first_after = list->head.get();
  for (auto *n = list->head.get(); n != nullptr; n = n->next) {
    if (n->data && n->data->app_name == task->app_name) {
      first_after = n->next;
    }
  }
  for (auto *n = first_after; n != nullptr; n = n->next) {
    if (n->data && n->data->priority < task->priority) {
      kivo_list_add_before_node(list, n, std::move(task), false);
      return 0;
    }
  }
  kivo_list_tail_add(list, std::move(task), false);
  return 0;
}

int kivo_proto_task_list_add(std::unique_ptr<kivo_proto_task> proto, bool lock) {
  if (!proto || !kivo_proto_task_list) {
    return KIVO_PROTO_TASK_DROPPED;
  }
  kivo_list<kivo_proto_task> *list = kivo_proto_task_list.get();
  auto lk = kivo_lock_if(list->mutex, lock);
  // Duplicates are looked for before the size check, so a known id is reported as WAITING even
  // when the list is full.
  for (auto *n = list->head.get(); n != nullptr; n = n->next) {
    if (n->data && n->data->id == proto->id) {
      return KIVO_PROTO_TASK_WAITING;
    }
  }
  // A list of 999 still accepts one more; at 1000 the new record is dropped and freed with its
  // unique_ptr.
  if (list->count >= KIVO_PROTO_TASK_LIST_MAX) {
    return KIVO_PROTO_TASK_DROPPED;
  }
  kivo_list_tail_add(list, std::move(proto), false);
  return KIVO_PROTO_TASK_ADDED;
}

void kivo_completed_task_list_reset(bool lock) {
  if (kivo_completed_task_list) {
    kivo_list_reset(kivo_completed_task_list.get(), lock);
    KLOG_INFO("reset completed task list");
  }
}

void kivo_proto_task_list_reset(bool lock) {
  if (kivo_proto_task_list) {
    kivo_list_reset(kivo_proto_task_list.get(), lock);
    KLOG_INFO("reset recv task list");
  }
}

// The pending list is turned into JSON first and the completed list second. With both flags true
// the lists may change between the two passes, so a caller that needs them as one consistent state
// holds both mutexes and passes false.
int kivo_task_save_to_config(bool pending_lock, bool completed_lock) {
  const char *file = kivo_config_get_tasks_json_file();
  if (file == nullptr || !kivo_pending_task_list || !kivo_completed_task_list) {
    KLOG_ERROR("config file is NULL");
    return -1;
  }
  KLOG_INFO("saving task to config: %s", file);
  json_ptr root(json_object());
  if (!root) {
    KLOG_ERROR("json object create failed");
    return -1;
  }
  json_ptr pending(json_array());
  json_ptr completed(json_array());
  if (!pending || !completed) {
    KLOG_ERROR("json array create failed");
    return -1;
  }
  if (!tasks_to_json(kivo_pending_task_list.get(), pending.get(), pending_lock) ||
      !tasks_to_json(kivo_completed_task_list.get(), completed.get(), completed_lock)) {
    return -1;
  }
  if (json_object_set_new_nocheck(root.get(), "pending", pending.release()) != 0 ||
      json_object_set_new_nocheck(root.get(), "completed", completed.release()) != 0) {
    KLOG_ERROR("json object create failed");
    return -1;
  }
  // Mutexes taken by tasks_to_json are already released here, so with true flags the file is
  // written without blocking the lists.
  if (kivo_config_write_json(file, root.get()) != 0) {
    return -1;
  }
  KLOG_INFO("save task to config success");
  return 0;
}

void kivo_get_task_from_config() {
  KLOG_INFO("geting task from config");
  const char *file = kivo_config_get_tasks_json_file();
  if (file == nullptr || !kivo_pending_task_list || !kivo_completed_task_list) {
    KLOG_ERROR("config file is NULL");
  } else {
    json_error_t error{};
    json_ptr root = kivo_json_load_file(file, &error);
    bool usable = static_cast<bool>(root);
    try {
      for (const char *key : {"pending", "completed"}) {
        if (!usable) {
          break;
        }
        const json_t *array = json_object_get(root.get(), key);
        if (!json_is_array(array)) {
          usable = false;
          break;
        }
        kivo_list<kivo_task> *list = strcmp(key, "pending") == 0 ? kivo_pending_task_list.get()
                                                                 : kivo_completed_task_list.get();
        for (size_t i = 0; i < json_array_size(array); ++i) {
          const json_t *element = json_array_get(array, i);
          if (!json_is_object(element)) {
            continue;
          }
          if (std::unique_ptr<kivo_task> task = task_from_json(element)) {
            kivo_list_tail_add(list, std::move(task), true);
          }
        }
      }
      if (!usable) {
        KIVO_LOG(kivo_path_exists(file, false) ? KIVO_LOG_ERROR : KIVO_LOG_INFO,
                 "error: on line %d: %s", error.line, error.text);
        kivo_config_reset_tasks_json_file();
      } else {
        KLOG_INFO("get task from config success");
      }
    } catch (const std::bad_alloc &) {
      KLOG_ERRNO(KIVO_LOG_ERROR, "calloc");
    }
  }
  kivo_task_list_print(true, true);
}

void kivo_task_list_print(bool pending_lock, bool completed_lock) {
  if (!kivo_pending_task_list || !kivo_completed_task_list) {
    return;
  }
  KLOG_INFO("pending task list:");
  kivo_list_print(kivo_pending_task_list.get(), pending_lock);
  KLOG_INFO("completed task list:");
  kivo_list_print(kivo_completed_task_list.get(), completed_lock);
}

void kivo_task_free_func(kivo_task * /*task*/) {
  // The list releases the record and its strings.
}

// KIND decides how KEY is cast, so a caller must pass the pointer type that belongs to it: an
// int32_t for an id, a C string for an app name.
bool kivo_task_find_func(int32_t kind, const void *key, const kivo_list_node<kivo_task> *node) {
  if (key == nullptr || node == nullptr || !node->data) {
    return false;
  }
  switch (kind) {
    case KIVO_TASK_FIND_BY_ID:
      return node->data->id == *static_cast<const int32_t *>(key);
    case KIVO_TASK_FIND_BY_APP_NAME:
      // A task without an app name is an empty optional and matches no string, not even an empty
      // one.
      return node->data->app_name == static_cast<const char *>(key);
    default:
      return false;
  }
}

void kivo_task_print_func(const kivo_task *task) {
  KLOG_INFO(
      "{\n\tapp_name: %s\n\ttarget_version: %s\n\tstatus_time: %ld\n\tstatus: %s\n\tid: %d\n"
      "\taction: %s\n\terror_msg: %s\n}\n",
      task->app_name ? task->app_name->c_str() : "none",
      task->target_version ? task->target_version->c_str() : "none",
      static_cast<long>(task->status_time), kivo_task_status_str(task->status), task->id,
      kivo_task_action_str(task->action), task->error_msg ? task->error_msg->c_str() : "");
}

void kivo_proto_task_free_func(kivo_proto_task * /*proto*/) {
  // The list releases the record and its strings.
}

void kivo_proto_task_print_func(const kivo_proto_task *proto) {
  const std::string version =
      proto->target_version ? "\ttarget_version: " + *proto->target_version + "\n" : "";
  const std::string src = proto->src ? "\tsrc: " + *proto->src + "\n" : "";
  KLOG_DEBUG("{\n\tid: %d\n\tapp_name: %s\n\taction: %s\n\tforce: %d\n%s%s}\n", proto->id,
             proto->app_name ? proto->app_name->c_str() : "(null)",
             kivo_task_action_str(proto->action), proto->force ? 1 : 0, version.c_str(),
             src.c_str());
}

namespace {

// Without options there is no directory to build on, and the empty result tells both callers to
// stop before touching a file.
std::string received_tasks_file() {
  return kivo_option_info ? kivo_option_info->config_path + "/" + KIVO_RECEIVED_TASKS_FILE : "";
}

bool known_task(int32_t id) {
  for (kivo_list<kivo_task> *list :
       {kivo_pending_task_list.get(), kivo_completed_task_list.get()}) {
    // Each search locks its list, so the caller must not hold the pending or completed mutex.
    if (kivo_list_find_node(list, KIVO_TASK_FIND_BY_ID, &id, true) != nullptr) {
      return true;
    }
  }
  return false;
}

}  // namespace

int kivo_proto_task_save_to_config(bool lock) {
  const std::string file = received_tasks_file();
  if (file.empty() || !kivo_proto_task_list) {
    return -1;
  }
  json_ptr root(json_object());
  json_ptr tasks(json_array());
  if (!root || !tasks) {
    KLOG_ERROR("json object create failed");
    return -1;
  }
  {
    // This block limits the lock to building the array, so a mutex taken here is free again before
    // the file is written.
    auto lk = kivo_lock_if(kivo_proto_task_list->mutex, lock);
    for (auto *n = kivo_proto_task_list->head.get(); n != nullptr; n = n->next) {
      if (!n->data) {
        continue;
      }
      const kivo_proto_task &r = *n->data;
      json_ptr o(json_object());
      // A field that cannot be stored ends the whole save, while tasks_to_json merely leaves such
      // text out. The chain runs left to right, so the object is handed to the array only after
      // all its fields are set.
      if (!o || !kivo_json_set_integer(o.get(), "id", r.id) ||
          !kivo_json_set_optional_string(o.get(), "app_name", r.app_name) ||
          !kivo_json_set_optional_string(o.get(), "target_version", r.target_version) ||
          !kivo_json_set_optional_string(o.get(), "src", r.src) ||
          !kivo_json_set_integer(o.get(), "action", r.action) ||
          json_object_set_new_nocheck(o.get(), "force", json_boolean(r.force)) != 0 ||
          json_array_append_new(tasks.get(), o.release()) != 0) {
        KLOG_ERROR("json object create failed");
        return -1;
      }
    }
  }
  if (json_object_set_new_nocheck(root.get(), "tasks", tasks.release()) != 0) {
    KLOG_ERROR("json object create failed");
    return -1;
  }
  return kivo_config_write_json(file.c_str(), root.get());
}

void kivo_proto_task_load_from_config() {
  const std::string file = received_tasks_file();
  if (file.empty() || !kivo_proto_task_list || !kivo_path_exists(file, false)) {
    return;
  }
  json_error_t error{};
  json_ptr root = kivo_json_load_file(file.c_str(), &error);
  const json_t *tasks = root ? json_object_get(root.get(), "tasks") : nullptr;
  if (!json_is_array(tasks)) {
    KLOG_ERROR("%s unusable, received tasks not loaded: line %d: %s", file.c_str(), error.line,
               error.text);
    return;
  }
  size_t loaded = 0;
  for (size_t i = 0; i < json_array_size(tasks); ++i) {
    const json_t *o = json_array_get(tasks, i);
    // jansson returns null when asked for a key of a non-object, so this one check also skips
    // elements that are not objects.
    const json_t *id = json_object_get(o, "id");
    if (!json_is_integer(id)) {
      continue;
    }
    // The non-throwing form gives null on failure, which ends the load but keeps the records
    // already added.
    std::unique_ptr<kivo_proto_task> r(new (std::nothrow) kivo_proto_task);
    if (!r) {
      kivo_report_no_memory("calloc");
      return;
    }
    r->id = static_cast<int32_t>(json_integer_value(id));
    if (known_task(r->id)) {
      continue;
    }
    r->app_name = kivo_json_get_string(o, "app_name");
    r->target_version = kivo_json_get_string(o, "target_version");
    r->src = kivo_json_get_string(o, "src");
    // Masked again because the file may hold any integer.
    r->action = static_cast<int32_t>(kivo_json_get_integer(o, "action") & 3);
    r->force = json_is_true(json_object_get(o, "force"));
    // Ids repeated within the file come back as WAITING and records beyond the list's limit as
    // DROPPED, so neither is counted as loaded.
    if (kivo_proto_task_list_add(std::move(r), true) == KIVO_PROTO_TASK_ADDED) {
      ++loaded;
    }
  }
  KLOG_INFO("%zu received tasks loaded from %s", loaded, file.c_str());
}
