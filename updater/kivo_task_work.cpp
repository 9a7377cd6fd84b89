#include "kivo_task_work.h"

#include <dirent.h>
#include <jansson.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "kivo_config.h"
#include "kivo_file.h"
#include "kivo_json.h"
#include "kivo_option.h"
#include "libkivo_log.h"

namespace {

// The records by the id of the task that does the work now, read at the first use.
std::optional<std::map<int32_t, kivo_task_work>> works;

std::string config_file(const char *name) {
  return kivo_option_info ? kivo_option_info->config_path + "/" + name : std::string();
}

// The files that held a work's state before it had a record of its own.
constexpr const char *OLD_ATTEMPT_FILE = "task_attempts.json";
constexpr const char *OLD_ROLLBACK_FILE = "rollback.json";
std::string preserve_root() { return config_file("preserve"); }

bool pending(int32_t id) {
  return kivo_pending_task_list && kivo_list_find_node(kivo_pending_task_list.get(),
                                                       KIVO_TASK_FIND_BY_ID, &id, false) != nullptr;
}

std::string app_of_pending(int32_t id) {
  if (!kivo_pending_task_list) {
    return {};
  }
  const auto *n =
      kivo_list_find_node(kivo_pending_task_list.get(), KIVO_TASK_FIND_BY_ID, &id, false);
  return n != nullptr && n->data && n->data->app_name ? *n->data->app_name : std::string();
}

bool rollback_to_json(json_t *o, const kivo_task_work_rollback &r) {
  json_ptr rb(json_object());
  return rb && kivo_json_set_string(rb.get(), "new_version", r.new_version) &&
         kivo_json_set_optional_string(rb.get(), "old_version", r.old_version) &&
         kivo_json_set_string(rb.get(), "error_msg", r.error_msg) &&
         json_object_set_new(rb.get(), "unpacked", json_boolean(r.unpacked)) == 0 &&
         json_object_set_new(rb.get(), "old_touched", json_boolean(r.old_touched)) == 0 &&
         kivo_json_set_integer(rb.get(), "step", r.step) &&
         kivo_json_set_optional_string(rb.get(), "failure", r.failure) &&
         json_object_set_new(o, "rollback", rb.release()) == 0;
}

// A rollback record as the work's file and the older rollback.json both hold it; none when it
// lacks what a rollback needs.
std::optional<kivo_task_work_rollback> rollback_from_json(const json_t *o) {
  auto version = kivo_json_get_string(o, "new_version");
  if (!json_is_object(o) || !version || !json_is_integer(json_object_get(o, "step"))) {
    return std::nullopt;
  }
  kivo_task_work_rollback r;
  r.new_version = *version;
  r.old_version = kivo_json_get_string(o, "old_version");
  r.error_msg = kivo_json_get_string(o, "error_msg").value_or("");
  r.unpacked = json_is_true(json_object_get(o, "unpacked"));
  r.old_touched = json_is_true(json_object_get(o, "old_touched"));
  r.step = static_cast<int32_t>(kivo_json_get_integer(o, "step"));
  r.failure = kivo_json_get_string(o, "failure");
  return r;
}

bool work_to_json(json_t *array, const kivo_task_work &w) {
  json_ptr o(json_object());
  json_ptr former(json_array());
  bool ok = o && former;
  for (int32_t id : w.former_ids) {
    ok = ok && json_array_append_new(former.get(), json_integer(id)) == 0;
  }
  ok = ok && kivo_json_set_integer(o.get(), "task_id", w.task_id) &&
       json_object_set_new(o.get(), "former_ids", former.release()) == 0 &&
       kivo_json_set_string(o.get(), "app_name", w.app_name) &&
       kivo_json_set_integer(o.get(), "step", w.step) &&
       kivo_json_set_integer(o.get(), "starts", w.starts) &&
       kivo_json_set_integer(o.get(), "failures", w.failures) &&
       kivo_json_set_integer(o.get(), "failing_step", w.failing_step) &&
       kivo_json_set_integer(o.get(), "failing_since", w.failing_since) &&
       kivo_json_set_string(o.get(), "reason", w.reason) &&
       kivo_json_set_integer(o.get(), "next_attempt_ms", w.next_attempt_ms) &&
       json_object_set_new(o.get(), "preserved", json_boolean(w.preserved)) == 0 &&
       (!w.rollback || rollback_to_json(o.get(), *w.rollback));
  return ok && json_array_append_new(array, o.release()) == 0;
}

kivo_task_work work_from_json(const json_t *o) {
  kivo_task_work w;
  w.task_id = static_cast<int32_t>(kivo_json_get_integer(o, "task_id"));
  const json_t *former = json_object_get(o, "former_ids");
  for (size_t i = 0; i < json_array_size(former); ++i) {
    w.former_ids.push_back(static_cast<int32_t>(json_integer_value(json_array_get(former, i))));
  }
  w.app_name = kivo_json_get_string(o, "app_name").value_or("");
  w.step = static_cast<int32_t>(kivo_json_get_integer(o, "step"));
  w.starts = static_cast<int32_t>(kivo_json_get_integer(o, "starts"));
  w.failures = static_cast<int32_t>(kivo_json_get_integer(o, "failures"));
  w.failing_step = static_cast<int32_t>(kivo_json_get_integer(o, "failing_step"));
  w.failing_since = kivo_json_get_integer(o, "failing_since");
  w.reason = kivo_json_get_string(o, "reason").value_or("");
  w.next_attempt_ms = kivo_json_get_integer(o, "next_attempt_ms");
  w.preserved = json_is_true(json_object_get(o, "preserved"));
  w.rollback = rollback_from_json(json_object_get(o, "rollback"));
  return w;
}

// The array under KEY of the JSON file NAME in the configuration directory; none (after an ERROR
// when the file is there but unusable) otherwise. ROOT keeps the document.
const json_t *array_of(const std::string &file, const char *key, json_ptr &root) {
  if (file.empty() || !kivo_path_exists(file, false)) {
    return nullptr;
  }
  json_error_t error{};
  root = kivo_json_load_file(file.c_str(), &error);
  const json_t *array = root ? json_object_get(root.get(), key) : nullptr;
  if (!json_is_array(array)) {
    KLOG_ERROR("%s unusable, its records forgotten: line %d: %s", file.c_str(), error.line,
               error.text);
    return nullptr;
  }
  return array;
}

// Reads the files of the older layout into RECORDS (a record already there wins); the files
// found go into OLD_FILES.
void migrate(std::map<int32_t, kivo_task_work> &records, std::vector<std::string> &old_files) {
  auto add = [&records](int32_t id) -> kivo_task_work & {
    kivo_task_work &w = records[id];
    w.task_id = id;
    if (w.app_name.empty()) {
      w.app_name = app_of_pending(id);
    }
    return w;
  };
  const std::string attempts = config_file(OLD_ATTEMPT_FILE);
  json_ptr root;
  if (const json_t *tasks = array_of(attempts, "tasks", root)) {
    for (size_t i = 0; i < json_array_size(tasks); ++i) {
      const json_t *o = json_array_get(tasks, i);
      if (!json_is_integer(json_object_get(o, "id"))) {
        continue;
      }
      const auto id = static_cast<int32_t>(kivo_json_get_integer(o, "id"));
      if (records.contains(id)) {
        continue;
      }
      kivo_task_work &w = add(id);
      w.step = static_cast<int32_t>(kivo_json_get_integer(o, "status"));
      w.starts = static_cast<int32_t>(kivo_json_get_integer(o, "starts"));
      w.failing_since = kivo_json_get_integer(o, "failing_since");
      w.reason = kivo_json_get_string(o, "reason").value_or("");
      if (w.failing_since != 0) {
        w.failures = 1;
        w.failing_step = KIVO_TASK_STATUS_DOWNLOADING;
      }
    }
  }
  if (kivo_path_exists(attempts, false)) {
    old_files.push_back(attempts);
  }
  const std::string rollback = config_file(OLD_ROLLBACK_FILE);
  if (kivo_path_exists(rollback, false)) {
    old_files.push_back(rollback);
    const json_ptr doc = kivo_json_load_file(rollback.c_str());
    const json_t *id = json_object_get(doc.get(), "task_id");
    auto r = rollback_from_json(doc.get());
    if (json_is_integer(id) && r) {
      kivo_task_work &w = add(static_cast<int32_t>(json_integer_value(id)));
      if (!w.rollback) {
        w.rollback = std::move(r);
      }
    } else {
      KLOG_ERROR("unusable rollback record %s, dropped", rollback.c_str());
    }
  }
  const std::string store = preserve_root();
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(store.c_str()), closedir);
  for (const dirent *e = dir ? readdir(dir.get()) : nullptr; e != nullptr; e = readdir(dir.get())) {
    const std::string owner = store + "/" + e->d_name + "/owner.json";
    if (e->d_name[0] == '.' || !kivo_path_exists(owner, false)) {
      continue;
    }
    old_files.push_back(owner);
    const json_ptr doc = kivo_json_load_file(owner.c_str());
    const json_t *id = json_object_get(doc.get(), "task_id");
    if (json_is_integer(id)) {
      kivo_task_work &w = add(static_cast<int32_t>(json_integer_value(id)));
      w.app_name = e->d_name;
      w.preserved = true;
    }
  }
}

// Each record goes to the first of its ids that is pending; one whose ids are all gone belonged
// to a task that was finished. True when anything changed.
bool match_pending(std::map<int32_t, kivo_task_work> &records) {
  bool changed = false;
  std::map<int32_t, kivo_task_work> matched;
  for (auto &[id, w] : records) {
    std::vector<int32_t> ids = {w.task_id};
    ids.insert(ids.end(), w.former_ids.begin(), w.former_ids.end());
    const auto live = std::find_if(ids.begin(), ids.end(), pending);
    if (live == ids.end()) {
      KLOG_INFO("work of finished task ID: %d forgotten", w.task_id);
      changed = true;
      continue;
    }
    changed = changed || *live != w.task_id || !w.former_ids.empty();
    w.task_id = *live;
    w.former_ids.clear();
    if (w.app_name.empty()) {
      w.app_name = app_of_pending(w.task_id);
    }
    matched[w.task_id] = std::move(w);
  }
  records = std::move(matched);
  return changed;
}

int save(const std::map<int32_t, kivo_task_work> &records) {
  const std::string file = config_file(KIVO_TASK_WORK_FILE);
  if (file.empty()) {
    return -1;
  }
  json_ptr root(json_object());
  json_ptr array(json_array());
  bool ok = root && array;
  for (const auto &[id, w] : records) {
    ok = ok && work_to_json(array.get(), w);
  }
  ok = ok && json_object_set_new_nocheck(root.get(), "works", array.release()) == 0;
  if (!ok) {
    KLOG_ERROR("json object create failed");
    return -1;
  }
  return kivo_config_write_json(file.c_str(), root.get());
}

std::map<int32_t, kivo_task_work> &loaded() {
  if (works) {
    return *works;
  }
  works.emplace();
  json_ptr root;
  if (const json_t *array = array_of(config_file(KIVO_TASK_WORK_FILE), "works", root)) {
    for (size_t i = 0; i < json_array_size(array); ++i) {
      kivo_task_work w = work_from_json(json_array_get(array, i));
      (*works)[w.task_id] = std::move(w);
    }
  }
  std::vector<std::string> old_files;
  migrate(*works, old_files);
  const bool changed = match_pending(*works);
  if ((changed || !old_files.empty()) && save(*works) == 0) {
    for (const auto &f : old_files) {
      KLOG_INFO("%s read into %s, removed", f.c_str(), KIVO_TASK_WORK_FILE);
      unlink(f.c_str());
    }
  }
  return *works;
}

}  // namespace

void kivo_task_work_load() { (void)loaded(); }

kivo_task_work *kivo_task_work_find(int32_t id) {
  auto &records = loaded();
  auto it = records.find(id);
  return it != records.end() ? &it->second : nullptr;
}

kivo_task_work &kivo_task_work_of(int32_t id, const std::string &app_name) {
  kivo_task_work &w = loaded()[id];
  w.task_id = id;
  if (w.app_name.empty()) {
    w.app_name = app_name;
  }
  return w;
}

int kivo_task_work_save() { return save(loaded()); }

int32_t kivo_task_work_start(kivo_task_work &w, int32_t step) {
  if (w.step != step) {
    w.step = step;
    w.starts = 0;
  }
  const int32_t before = w.starts;
  if (before < KIVO_TASK_STEP_STARTS_MAX) {
    ++w.starts;
    if (kivo_task_work_save() != 0) {
      --w.starts;
      return KIVO_TASK_WORK_UNSAVED;
    }
  }
  return before;
}

std::string kivo_task_work_file() { return config_file(KIVO_TASK_WORK_FILE); }

void kivo_task_work_end(kivo_task_work &w) { w.starts = 0; }

void kivo_task_work_hand_over(int32_t from, int32_t to) {
  auto &records = loaded();
  auto node = records.extract(from);
  if (node.empty()) {
    return;
  }
  node.key() = to;
  kivo_task_work &w = node.mapped();
  // Until tasks.json names the newer task, a restart finds the work under the older id.
  w.former_ids.insert(w.former_ids.begin(), from);
  w.task_id = to;
  records.erase(to);
  records.insert(std::move(node));
  KLOG_INFO("task ID: %d takes over the work of task ID: %d", to, from);
  (void)save(records);
}

void kivo_task_work_forget(int32_t id) {
  if (loaded().erase(id) != 0) {
    (void)kivo_task_work_save();
  }
}

void kivo_task_work_reload() { works.reset(); }
