#include "kivo_health.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kivo_file.h"
#include "kivo_json.h"
#include "libkivo_log.h"

namespace {

std::mutex health_mutex;  // guards health_path and health_state
std::string health_path;
json_ptr health_state;

// Caller holds health_mutex. A failed write is logged; the next change tries again.
void health_save() {
  if (health_path.empty() || !health_state) {
    return;
  }
  if (kivo_file_replace_json(health_path.c_str(), health_state.get()) != KIVO_FILE_OK) {
    KLOG_ERROR("%s cannot be written: %s", health_path.c_str(), strerror(errno));
  }
}

// Sets MEMBER to VALUE (owned) and saves. Before kivo_health_start the facts are only kept in
// memory, for kivo_health_exchange_reason.
void health_set(const char *member, json_t *value) {
  std::lock_guard lk(health_mutex);
  if (!health_state) {
    health_state.reset(json_object());
  }
  json_object_set_new(health_state.get(), member, value);
  health_save();
}

json_t *text_or_null(const std::string &text) {
  return text.empty() ? json_null() : json_string(text.c_str());
}

}  // namespace

void kivo_health_start(const std::string &config_dir, const std::string &node_id_file) {
  std::lock_guard lk(health_mutex);
  health_path = config_dir + "/" + KIVO_HEALTH_FILE;
  health_state.reset(json_object());
  json_t *h = health_state.get();
  json_object_set_new(h, "pid", json_integer(getpid()));
  json_object_set_new(h, "started", json_integer(time(nullptr)));
  json_object_set_new(h, "node_id_file", json_string(node_id_file.c_str()));
  for (const char *member : {"node_id", "node_id_source", "server_url", "settings_error",
                             "package_key", "last_check", "last_report"}) {
    json_object_set_new(h, member, json_null());
  }
  health_save();
}

void kivo_health_node_id(const std::string &node_id, const char *source) {
  std::lock_guard lk(health_mutex);
  if (!health_state) {
    return;
  }
  json_object_set_new(health_state.get(), "node_id", json_string(node_id.c_str()));
  json_object_set_new(health_state.get(), "node_id_source", json_string(source));
  health_save();
}

void kivo_health_settings(const std::string &server_url, const std::string &error) {
  std::lock_guard lk(health_mutex);
  if (!health_state) {
    return;
  }
  json_object_set_new(health_state.get(), "server_url", text_or_null(server_url));
  json_object_set_new(health_state.get(), "settings_error", text_or_null(error));
  health_save();
}

void kivo_health_package_key(const char *state) { health_set("package_key", json_string(state)); }

void kivo_health_exchange_done(kivo_health_exchange which, long http_status,
                               const std::string &error) {
  json_t *outcome = json_object();
  json_object_set_new(outcome, "time", json_integer(time(nullptr)));
  json_object_set_new(outcome, "ok", json_boolean(http_status == 200 && error.empty()));
  json_object_set_new(outcome, "http_status", json_integer(http_status));
  json_object_set_new(outcome, "error", text_or_null(error));
  health_set(which == kivo_health_exchange::check ? "last_check" : "last_report", outcome);
}

std::string kivo_health_exchange_reason(kivo_health_exchange which) {
  std::lock_guard lk(health_mutex);
  const json_t *outcome = json_object_get(
      health_state.get(), which == kivo_health_exchange::check ? "last_check" : "last_report");
  if (!json_is_object(outcome)) {
    return "not tried yet";
  }
  if (json_is_true(json_object_get(outcome, "ok"))) {
    return "accepted";
  }
  const json_int_t status = json_integer_value(json_object_get(outcome, "http_status"));
  const char *error = json_string_value(json_object_get(outcome, "error"));
  const std::string text = error != nullptr ? error : "";
  const std::string http = "HTTP " + std::to_string(status);
  if (status == 401) {
    return http + ": the server refused the request signature: check signing_key in " +
           health_path.substr(0, health_path.rfind('/') + 1) + "server.json";
  }
  return status == 0 || text == http ? text : http + (text.empty() ? "" : ": " + text);
}
