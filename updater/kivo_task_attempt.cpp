#include "kivo_task_attempt.h"

#include <jansson.h>

#include <map>
#include <mutex>
#include <optional>

#include "kivo_config.h"
#include "kivo_file.h"
#include "kivo_json.h"
#include "kivo_option.h"
#include "libkivo_log.h"

namespace {

struct attempt {
  int32_t status = 0;         // the step last started
  int32_t starts = 0;         // times in a row it was started
  int64_t failing_since = 0;  // first of the download failures in a row; 0: none
  std::string reason;         // of the last download failure
};

// The records by task id, read from the file at the first use. Guarded by attempts_mutex (the
// task processor is the only user; the lock keeps tests honest).
std::mutex attempts_mutex;
std::optional<std::map<int32_t, attempt>> attempts;

std::string attempt_file() {
  return kivo_option_info ? kivo_option_info->config_path + "/" + KIVO_TASK_ATTEMPT_FILE : "";
}

std::map<int32_t, attempt> &loaded() {
  if (attempts) {
    return *attempts;
  }
  // The map is created before the file is looked at, so a missing or unusable file counts as
  // loaded and empty and is not read again until kivo_task_attempt_reload.
  attempts.emplace();
  const std::string file = attempt_file();
  if (file.empty() || !kivo_path_exists(file, false)) {
    return *attempts;
  }
  json_error_t error{};
  json_ptr root = kivo_json_load_file(file.c_str(), &error);
  const json_t *tasks = root ? json_object_get(root.get(), "tasks") : nullptr;
  if (!json_is_array(tasks)) {
    KLOG_ERROR("%s unusable, attempts forgotten: line %d: %s", file.c_str(), error.line,
               error.text);
    return *attempts;
  }
  for (size_t i = 0; i < json_array_size(tasks); ++i) {
    const json_t *o = json_array_get(tasks, i);
    if (!json_is_integer(json_object_get(o, "id"))) {
      continue;
    }
    attempt a;
    a.status = static_cast<int32_t>(kivo_json_get_integer(o, "status"));
    a.starts = static_cast<int32_t>(kivo_json_get_integer(o, "starts"));
    a.failing_since = kivo_json_get_integer(o, "failing_since");
    a.reason = kivo_json_get_string(o, "reason").value_or("");
    (*attempts)[static_cast<int32_t>(kivo_json_get_integer(o, "id"))] = std::move(a);
  }
  return *attempts;
}

// Whether the file holds RECORDS now.
bool save(const std::map<int32_t, attempt> &records) {
  const std::string file = attempt_file();
  if (file.empty()) {
    return true;  // no configuration directory (unit tests): kept in memory alone
  }
  json_ptr root(json_object());
  json_ptr tasks(json_array());
  bool ok = root && tasks;
  for (const auto &[id, a] : records) {
    json_ptr o(json_object());
    ok = ok && o && kivo_json_set_integer(o.get(), "id", id) &&
         kivo_json_set_integer(o.get(), "status", a.status) &&
         kivo_json_set_integer(o.get(), "starts", a.starts) &&
         kivo_json_set_integer(o.get(), "failing_since", a.failing_since) &&
         kivo_json_set_string(o.get(), "reason", a.reason) &&
         json_array_append_new(tasks.get(), o.release()) == 0;
  }
  ok = ok && json_object_set_new_nocheck(root.get(), "tasks", tasks.release()) == 0;
  if (!ok) {
    KLOG_ERROR("json object create failed");
    return false;
  }
  return kivo_config_write_json(file.c_str(), root.get()) == 0;
}

}  // namespace

int32_t kivo_task_attempt_start(int32_t id, int32_t status) {
  std::lock_guard lk(attempts_mutex);
  attempt &a = loaded()[id];
  if (a.status != status) {
    a.status = status;
    a.starts = 0;
  }
  const int32_t before = a.starts;
  if (before < KIVO_TASK_STEP_STARTS_MAX) {
    ++a.starts;
    if (!save(*attempts)) {
      --a.starts;  // the step does not start: this start is not one
      return KIVO_TASK_ATTEMPT_UNSAVED;
    }
  }
  return before;
}

void kivo_task_attempt_end(int32_t id) {
  std::lock_guard lk(attempts_mutex);
  auto &records = loaded();
  if (auto it = records.find(id); it != records.end()) {
    // Changed in memory only; the file keeps the former count until a later save.
    it->second.starts = 0;
  }
}

int64_t kivo_task_attempt_download_failed(int32_t id, int64_t now, const std::string &reason) {
  std::lock_guard lk(attempts_mutex);
  attempt &a = loaded()[id];
  if (a.failing_since == 0) {
    a.failing_since = now;
  }
  a.reason = reason;
  (void)save(*attempts);
  return a.failing_since;
}

void kivo_task_attempt_download_done(int32_t id) {
  std::lock_guard lk(attempts_mutex);
  auto &records = loaded();
  if (auto it = records.find(id); it != records.end() && it->second.failing_since != 0) {
    it->second.failing_since = 0;
    it->second.reason.clear();
    (void)save(records);
  }
}

void kivo_task_attempt_forget(int32_t id) {
  std::lock_guard lk(attempts_mutex);
  if (loaded().erase(id) != 0) {
    (void)save(*attempts);
  }
}

std::string kivo_task_attempt_file() { return attempt_file(); }

void kivo_task_attempt_reload() {
  std::lock_guard lk(attempts_mutex);
  attempts.reset();
}
