#include "kivo_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <thread>
#include <vector>

#include "kivo_api_crypto.h"
#include "kivo_app.h"
#include "kivo_curl.h"
#include "kivo_file.h"
#include "kivo_health.h"
#include "kivo_json.h"
#include "kivo_option.h"
#include "kivo_package_signature.h"
#include "kivo_self_update.h"
#include "kivo_task.h"
#include "kivo_task_process.h"
#include "kivo_task_system.h"
#include "libkivo_log.h"

std::mutex kivo_request_init_mutex;
std::optional<std::string> kivo_check_update_url;  // guarded by kivo_request_init_mutex
std::optional<std::string> kivo_report_tasks_url;  // guarded by kivo_request_init_mutex

namespace {

// How long a task report waits for the task lists before it leaves them to its next turn.
constexpr std::chrono::milliseconds REPORT_LOCK_WAIT{2000};

std::string signing_key;  // guarded by kivo_request_init_mutex; never logged

constexpr size_t URL_MAX = 511;
constexpr size_t CHECK_PAYLOAD_CAPACITY = 1024;
constexpr size_t REPORT_PAYLOAD_CAPACITY = 512;
constexpr int32_t CHECK_TIMEOUT = 10;
constexpr int32_t REPORT_TIMEOUT = 30;
constexpr size_t SETTINGS_MAX = 65536;

// Fixed line numbers of the member checks in "error: on line %d: %s".
enum check_line : int {
  LINE_TASKS = 1,
  LINE_ID,
  LINE_APP_NAME,
  LINE_ACTION,
  LINE_TARGET_VERSION,
  LINE_SRC,
  LINE_APP_NAME_SAFE,
  LINE_TARGET_VERSION_SAFE,
  LINE_SRC_CONTROL,
};

// What one exchange needs from the lazily built state, copied under kivo_request_init_mutex.
struct exchange_target {
  std::string url;
  std::string key;
};

// Builds the URLs on first use. CHECK selects the check URL (else the report URL).
std::optional<exchange_target> exchange_target_get(bool check) {
  std::lock_guard lk(kivo_request_init_mutex);
  if (!kivo_check_update_url && kivo_request_url_init() != 0) {
    KLOG_ERROR("kivo_check_update_url_init failed");
    kivo_health_exchange_done(check ? kivo_health_exchange::check : kivo_health_exchange::report, 0,
                              "not sent: no node id or no usable server settings");
    return std::nullopt;
  }
  return exchange_target{check ? *kivo_check_update_url : *kivo_report_tasks_url, signing_key};
}

// Signs BODY and sends it with METHOD and the three header lines. The reply text when the server
// answered with status 200; otherwise none, after an ERROR (nothing is sent when the body cannot
// be signed).
std::optional<std::string> signed_exchange(const char *method, const exchange_target &target,
                                           const kivo_dynamic_buffer *body, int32_t timeout) {
  char signature[KIVO_SIGN_HEX_LEN + 1];
  kivo_api_crypto_get_sign(kivo_dynamic_buffer_data(body), target.key.c_str(), signature);
  if (signature[0] == '\0') {
    KLOG_ERROR("request signing failed: nothing sent");
    return std::nullopt;
  }
  // The signature keys only a few bytes of secret: the whole of it and its body would let anyone
  // who reads the debug console recover them.
  KLOG_DEBUG("signature: %.8s...", signature);
  const std::string headers[] = {std::string("X-Kivo-Signature: ") + signature,
                                 "Content-Type: application/json", "Cache-Control: no-cache"};
  std::optional<std::string> reply;
  const int64_t status = kivo_curl_cmd_dynamic_buffer(
      method, target.url, headers,
      std::string_view(kivo_dynamic_buffer_data(body), kivo_dynamic_buffer_size(body)), reply,
      timeout, KIVO_CURL_REPLY_MAX, kivo_task_stop_requested);
  const kivo_health_exchange which =
      strcmp(method, "POST") == 0 ? kivo_health_exchange::check : kivo_health_exchange::report;
  if (status != 200 && kivo_task_stop_requested()) {
    return std::nullopt;  // cut short by the stop: no outcome to record
  }
  if (status != 200) {
    const std::string reason = kivo_curl_last_error();
    if (which == kivo_health_exchange::check) {
      kivo_self_update_check_done(
          false, "HTTP " + std::to_string(status) + (reason.empty() ? "" : ": " + reason));
    }
    kivo_health_exchange_done(which, static_cast<long>(status),
                              reason.empty() ? "HTTP " + std::to_string(status) : reason);
    KLOG_ERROR("curl_cmd_dynamic_buffer failed, ret: %" PRId64 "%s%s\nrecv: %s", status,
               reason.empty() ? "" : ": ", reason.c_str(),
               libkivo_log_peer_text(reply.value_or("")).c_str());
    if (status == 401) {
      KLOG_ERROR(
          "the management server %s refused the request signature (HTTP 401): check "
          "\"signing_key\" in %s/%s",
          kivo_curl_url_host(target.url).c_str(), kivo_option_info->config_path.c_str(),
          KIVO_SERVER_SETTINGS_FILE);
    }
    return std::nullopt;
  }
  kivo_health_exchange_done(which, 200, "");
  return reply.value_or("");
}

bool url_fits(const std::string &url, const char *what) {
  if (url.size() > URL_MAX) {
    KLOG_ERROR("%s url longer than %zu characters", what, URL_MAX);
    return false;
  }
  return true;
}

}  // namespace

int kivo_server_settings_load(const std::string &path, kivo_server_settings &out) {
  kivo::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) {
      KLOG_ERROR(
          "server settings %s missing: no exchange with the management server until it "
          "exists",
          path.c_str());
    } else {
      KLOG_ERROR("server settings %s cannot be opened: %s", path.c_str(), strerror(errno));
    }
    return -1;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    KLOG_ERROR("server settings %s is not a regular file", path.c_str());
    return -1;
  }
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
    KLOG_ERROR(
        "server settings %s must be owned by root with mode 0600 (no access for group or "
        "others); it has owner %u and mode %04o: nothing is sent",
        path.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    return -1;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0 && text.size() <= SETTINGS_MAX) {
    text.append(buf, static_cast<size_t>(n));
  }
  if (n < 0 || text.size() > SETTINGS_MAX) {
    KLOG_ERROR("server settings %s cannot be read: %s", path.c_str(),
               n < 0 ? strerror(errno) : "larger than 64 KiB");
    return -1;
  }
  json_error_t error{};
  json_ptr root(json_loadb(text.data(), text.size(), 0, &error));
  // The parser's own text quotes the input near the fault, which may be the signing key: only
  // the place and the kind of fault are logged.
  if (!root) {
    KLOG_ERROR("server settings %s is not valid JSON: %s at line %d, column %d", path.c_str(),
               kivo_json_error_reason(error), error.line, error.column);
    return -1;
  }
  if (!json_is_object(root.get())) {
    KLOG_ERROR("server settings %s is not a JSON object", path.c_str());
    return -1;
  }
  auto url = kivo_json_get_string(root.get(), "server_url");
  auto key = kivo_json_get_string(root.get(), "signing_key");
  auto ca = kivo_json_get_string(root.get(), "ca_file");
  // Check replies are not signed: over plain HTTP anyone on the path could hand out install tasks.
  if (!url || !url->starts_with("https://") || url->ends_with("/") ||
      url->find_first_of(" \t\r\n") != std::string::npos) {
    KLOG_ERROR(
        "server settings %s: \"server_url\" must be an HTTPS address such as "
        "\"https://host\" (scheme and host, no trailing \"/\"): nothing is sent",
        path.c_str());
    return -1;
  }
  if (!key || key->empty()) {
    KLOG_ERROR("server settings %s: \"signing_key\" must be a non-empty string", path.c_str());
    return -1;
  }
  if (json_object_get(root.get(), "ca_file") != nullptr && (!ca || ca->empty())) {
    KLOG_ERROR("server settings %s: \"ca_file\" must be a non-empty string", path.c_str());
    return -1;
  }
  out.server_url = *url;
  out.signing_key = *key;
  out.ca_file = ca.value_or("");
  if (json_object_get(root.get(), "package_key") != nullptr) {
    out.package_key = kivo_json_get_string(root.get(), "package_key").value_or("");
  }
  return 0;
}

int kivo_request_url_init() {
  if (!kivo_option_info) {
    return -1;
  }
  const std::optional<std::string> node_id = kivo_option_node_id();
  if (!node_id) {
    return -1;
  }
  kivo_server_settings settings;
  if (kivo_server_settings_load(kivo_option_info->config_path + "/" + KIVO_SERVER_SETTINGS_FILE,
                                settings) != 0) {
    return -1;
  }
  const std::string node = kivo_url_escape_segment(*node_id);
  std::string check = settings.server_url + "/v1/upgrade/nodes/" + node + "/apps:check";
  std::string report = settings.server_url + "/v1/upgrade/nodes/" + node + "/apps/-/tasks";
  if (!url_fits(check, "check update") || !url_fits(report, "report tasks")) {
    return -1;
  }
  kivo_curl_set_ca_file(settings.ca_file);
  (void)kivo_package_key_load(settings.package_key);
  kivo_check_update_url = std::move(check);
  kivo_report_tasks_url = std::move(report);
  signing_key = std::move(settings.signing_key);
  KLOG_DEBUG("check update url: %s", kivo_check_update_url->c_str());
  KLOG_DEBUG("report tasks url: %s", kivo_report_tasks_url->c_str());
  return 0;
}

void kivo_request_url_destroy() {
  std::lock_guard lk(kivo_request_init_mutex);
  kivo_check_update_url.reset();
  kivo_report_tasks_url.reset();
  signing_key.clear();
}

// ---------------------------------------------------------------------------------------------
// Update check

kivo_dynamic_buffer_ptr kivo_check_update_payload_build() {
  if (!kivo_app_list) {
    KLOG_ERROR("app list is null");
    return nullptr;
  }
  kivo_dynamic_buffer_ptr buffer = kivo_dynamic_buffer_init(CHECK_PAYLOAD_CAPACITY);
  if (!buffer) {
    KLOG_ERROR("dynamic_buffer_init failed");
    return nullptr;
  }
  bool ok = kivo_dynamic_buffer_append(buffer.get(), "{\"apps\":[") >= 0;
  {
    std::lock_guard lk(kivo_app_list->mutex);
    for (auto *node = kivo_app_list->head.get(); ok && node != nullptr; node = node->next) {
      const kivo_app &app = *node->data;
      ok = kivo_dynamic_buffer_append(buffer.get(), "{\"name\":") >= 0 &&
           kivo_json_append_string(buffer.get(), app.name) >= 0 &&
           kivo_dynamic_buffer_append(buffer.get(), ",\"version\":") >= 0 &&
           kivo_json_append_string(buffer.get(), app.version) >= 0 &&
           kivo_dynamic_buffer_appendf(buffer.get(), ",\"is_main\":%d,\"flags\":%d}",
                                       app.is_main ? 1 : 0, app.flags) >= 0 &&
           (node->next == nullptr || kivo_dynamic_buffer_append(buffer.get(), ",") >= 0);
    }
  }
  if (!ok || kivo_dynamic_buffer_append(buffer.get(), "]}") < 0) {
    KLOG_ERROR("dynamic_buffer_append failed");
    return nullptr;
  }
  KLOG_DEBUG("check update data: \n%s", kivo_dynamic_buffer_data(buffer.get()));
  return buffer;
}

namespace {

void member_error(int line, const char *text) { KLOG_ERROR("error: on line %d: %s", line, text); }

// The string member KEY of ELEMENT, which must also be a safe name of kind WHAT (it becomes a
// path in the store); none after the ERROR of the failed check.
const char *name_member(const json_t *element, const char *key, const char *what, int line,
                        int safe_line) {
  const char *value = json_string_value(json_object_get(element, key));
  if (value == nullptr) {
    member_error(line, (std::string(key) + " is not string").c_str());
    return nullptr;
  }
  // No name holds a control character; in the log it could pass for a line of the daemon's own.
  if (kivo_has_control(value) || !kivo_name_is_safe(what, value)) {
    member_error(safe_line, (std::string(key) + " is not a safe name").c_str());
    return nullptr;
  }
  return value;
}

// Fills PROTO from one task object; false after the ERROR of the first failed check.
bool proto_task_from_json(const json_t *element, kivo_proto_task &proto) {
  const json_t *id = json_object_get(element, "id");
  if (!json_is_integer(id)) {
    member_error(LINE_ID, "id is not integer");
    return false;
  }
  proto.id = static_cast<int32_t>(static_cast<uint32_t>(json_integer_value(id) & 0xffffffff));
  const char *app_name = name_member(element, "app_name", "app", LINE_APP_NAME, LINE_APP_NAME_SAFE);
  if (app_name == nullptr) {
    return false;
  }
  proto.app_name = app_name;
  const json_t *action = json_object_get(element, "action");
  if (!json_is_integer(action)) {
    member_error(LINE_ACTION, "action is not integer");
    return false;
  }
  proto.action = static_cast<int32_t>(json_integer_value(action) & 3);
  if (proto.action == KIVO_TASK_ACTION_INSTALL) {
    const char *version = name_member(element, "app_target_version", "version", LINE_TARGET_VERSION,
                                      LINE_TARGET_VERSION_SAFE);
    if (version == nullptr) {
      return false;
    }
    proto.target_version = version;
    const char *src = json_string_value(json_object_get(element, "app_src"));
    if (src == nullptr) {
      member_error(LINE_SRC, "app_src is not string");
      return false;
    }
    if (kivo_has_control(src)) {
      member_error(LINE_SRC_CONTROL, "app_src holds a control character");
      return false;
    }
    proto.src = src;
  }
  proto.force = json_is_true(json_object_get(element, "force"));
  return true;
}

}  // namespace

int kivo_check_update_recv_parse(const char *reply, size_t length) {
  json_error_t error{};
  json_ptr root(json_loadb(reply, length, 0, &error));
  if (!root) {
    KLOG_ERROR("error: on line %d: %s", error.line, error.text);
    return -1;
  }
  const json_t *tasks = json_object_get(root.get(), "tasks");
  if (json_is_null(tasks)) {
    KLOG_INFO("no tasks");
    return 0;
  }
  if (!json_is_array(tasks)) {
    member_error(LINE_TASKS, "tasks is not array");
    return -1;
  }
  const size_t count = json_array_size(tasks);
  // What was taken from the server is saved at once, whichever way the reply ends: the server
  // hands a task out only once.
  struct save_received {
    bool added = false;
    ~save_received() {
      if (added) {
        (void)kivo_proto_task_save_to_config(true);
      }
    }
  } saver;
  for (size_t i = 0; i < count; ++i) {
    const json_t *element = json_array_get(tasks, i);
    if (element == nullptr) {
      return 0;
    }
    std::unique_ptr<kivo_proto_task> proto(new (std::nothrow) kivo_proto_task);
    if (!proto) {
      KLOG_ERROR("calloc failed");
      return -1;
    }
    if (!proto_task_from_json(element, *proto)) {
      return -1;
    }
    if (!kivo_proto_task_list) {
      KLOG_ERROR("task list is null");
      return -1;
    }
    const int added = kivo_proto_task_list_add(std::move(proto), true);
    saver.added = saver.added || added == KIVO_PROTO_TASK_ADDED;
    if (added == KIVO_PROTO_TASK_DROPPED) {
      KLOG_ERROR("received task list full (%zu tasks wait): %zu tasks of the reply dropped",
                 KIVO_PROTO_TASK_LIST_MAX, count - i);
      return 0;
    }
  }
  return 0;
}

int kivo_check_update_execute() {
  if (!kivo_app_list) {
    KLOG_ERROR("app list is null");
    return -1;
  }
  std::optional<exchange_target> target = exchange_target_get(true);
  if (!target) {
    kivo_self_update_check_done(false, "not sent: no node id or no usable server settings");
    return -1;
  }
  kivo_dynamic_buffer_ptr payload = kivo_check_update_payload_build();
  if (!payload) {
    KLOG_ERROR("kivo_check_update_payload_build failed");
    return -1;
  }
  KLOG_INFO("check update url: %s", target->url.c_str());
  std::optional<std::string> reply = signed_exchange("POST", *target, payload.get(), CHECK_TIMEOUT);
  if (!reply) {
    return -1;
  }
  KLOG_DEBUG("recv: \n%s", libkivo_log_peer_text(*reply).c_str());
  if (kivo_check_update_recv_parse(reply->data(), reply->size()) != 0) {
    KLOG_ERROR("kivo_check_update_recv_parse failed");
    kivo_health_exchange_done(kivo_health_exchange::check, 200,
                              "the reply was not understood (the log says why)");
    kivo_self_update_check_done(false, "the reply was not understood");
    return -1;
  }
  kivo_self_update_check_done(true, "");
  kivo_list_print(kivo_proto_task_list.get(), true);
  // Received tasks are taken in at once, whether the timer or the command socket asked.
  if (!kivo_list_is_empty(kivo_proto_task_list.get())) {
    kivo_task_processor_wake();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Task report

namespace {

// Appends the entries of LIST (tasks with an id of 0 or more), comma-separated. COMPLETED adds
// the error message of tasks with status -1.
bool append_report_entries(kivo_dynamic_buffer *buffer, const kivo_list<kivo_task> &list,
                           bool completed) {
  bool first = true;
  for (auto *node = list.head.get(); node != nullptr; node = node->next) {
    const kivo_task &task = *node->data;
    if (task.id < 0) {
      continue;
    }
    bool ok = (first || kivo_dynamic_buffer_append(buffer, ",") >= 0) &&
              kivo_dynamic_buffer_appendf(buffer, "{\"id\":%d,\"action\":%d,\"status\":%d", task.id,
                                          task.action, task.status) >= 0;
    if (ok && task.status != KIVO_TASK_STATUS_WAIT) {
      ok = kivo_dynamic_buffer_appendf(buffer, ",\"status_time\": %" PRId64, task.status_time) >= 0;
    }
    if (ok && completed && task.status == KIVO_TASK_STATUS_ERROR) {
      ok = kivo_dynamic_buffer_append(buffer, ",\"error_msg\":") >= 0 &&
           kivo_json_append_string(buffer, task.error_msg.value_or("")) >= 0;
    }
    if (!ok || kivo_dynamic_buffer_append(buffer, "}") < 0) {
      return false;
    }
    first = false;
  }
  return true;
}

}  // namespace

kivo_dynamic_buffer_ptr report_tasks_payload_build() {
  if (!kivo_pending_task_list || !kivo_completed_task_list) {
    KLOG_ERROR("task list is null");
    return nullptr;
  }
  kivo_dynamic_buffer_ptr buffer = kivo_dynamic_buffer_init(REPORT_PAYLOAD_CAPACITY);
  if (!buffer) {
    KLOG_ERROR("buffer init failed");
    return nullptr;
  }
  if (kivo_dynamic_buffer_append(buffer.get(), "{\"pending\":[") < 0 ||
      !append_report_entries(buffer.get(), *kivo_pending_task_list, false) ||
      kivo_dynamic_buffer_append(buffer.get(), "],\"completed\":[") < 0 ||
      !append_report_entries(buffer.get(), *kivo_completed_task_list, true) ||
      kivo_dynamic_buffer_append(buffer.get(), "]}") < 0) {
    KLOG_ERROR("buffer append failed");
    return nullptr;
  }
  KLOG_DEBUG("report tasks data: \n%s", kivo_dynamic_buffer_data(buffer.get()));
  return buffer;
}

int kivo_report_tasks_execute() {
  std::optional<exchange_target> target = exchange_target_get(false);
  if (!target) {
    return -1;
  }
  if (!kivo_pending_task_list || !kivo_completed_task_list) {
    KLOG_ERROR("task list is null");
    KLOG_ERROR("report_tasks_payload_build failed");
    return -1;
  }
  // Both lists stay locked through the exchange, so a status 200 forgets exactly the completed
  // tasks that were reported. A task step holds them for as long as a download or a script
  // runs; the loop thread, which also handles the stop signals, waits only briefly and leaves
  // the report to its next turn.
  std::unique_lock pending_lk(kivo_pending_task_list->mutex, std::defer_lock);
  const auto give_up = std::chrono::steady_clock::now() + REPORT_LOCK_WAIT;
  while (!pending_lk.try_lock()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      KLOG_INFO("a task step is running, task report deferred");
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard completed_lk(kivo_completed_task_list->mutex);
  kivo_dynamic_buffer_ptr payload = report_tasks_payload_build();
  if (!payload) {
    KLOG_ERROR("report_tasks_payload_build failed");
    return -1;
  }
  KLOG_INFO("report tasks url: %s", target->url.c_str());
  if (!signed_exchange("PATCH", *target, payload.get(), REPORT_TIMEOUT)) {
    return -1;
  }
  kivo_completed_task_list_reset(false);
  kivo_task_save_to_config(false, false);
  return 0;
}
