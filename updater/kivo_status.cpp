#include "kivo_status.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kivo_file.h"
#include "kivo_health.h"
#include "kivo_instance_lock.h"
#include "kivo_self_update.h"

namespace {

// The file NAME of CONFIG_DIR parsed as a JSON object, or none with the reason in WHY.
json_ptr load_state(const std::string &config_dir, const char *name, std::string &why) {
  const std::string path = config_dir + "/" + name;
  json_error_t error{};
  json_ptr root = kivo_json_load_file(path.c_str(), &error);
  if (!root) {
    why = error.line < 0 ? path + " cannot be read: " + strerror(errno)
                         : path + " is not valid JSON: " + kivo_json_error_reason(error) +
                               " at line " + std::to_string(error.line);
    // A negative line means the file could not be read at all, so errno tells the cause. A missing
    // file gets its own text because it is the normal state before a daemon's first run.
    if (error.line < 0 && errno == ENOENT) {
      why = path + " does not exist: no daemon has kept its state in " + config_dir + " yet";
    }
    return nullptr;
  }
  // json_object_get yields null on anything but an object, so without this check a file holding,
  // say, an array would pass for a node with no apps or tasks.
  if (!json_is_object(root.get())) {
    why = path + " is not a JSON object";
    return nullptr;
  }
  return root;
}

// A copy of MEMBER of FROM, or a JSON null when it is missing.
json_t *copy_member(const json_t *from, const char *member) {
  // json_object_get only lends its value, while the callers' json_object_set_new takes a reference
  // over. The deep copy gives them one of their own and leaves the source tree intact.
  json_t *value = json_object_get(from, member);
  return value != nullptr ? json_deep_copy(value) : json_null();
}

json_ptr collect_apps(const json_t *apps_root) {
  json_ptr apps(json_array());
  json_t *list = json_object_get(apps_root, "apps");
  // A missing or non-array "apps" has size 0, so it yields an empty list, not an error.
  for (size_t i = 0; i < json_array_size(list); ++i) {
    const json_t *app = json_array_get(list, i);
    json_ptr out(json_object());
    json_object_set_new(out.get(), "name", copy_member(app, "name"));
    json_object_set_new(out.get(), "version", copy_member(app, "version"));
    // Unlike the copied members, a missing "is_main" becomes false, never null.
    json_object_set_new(out.get(), "is_main",
                        json_boolean(json_is_true(json_object_get(app, "is_main"))));
    json_object_set_new(out.get(), "flags", copy_member(app, "flags"));
    json_object_set_new(out.get(), "history_version", copy_member(app, "history_version"));
    // The append takes its own reference, so OUT can drop its one at the end of the round.
    json_array_append(apps.get(), out.get());
  }
  return apps;
}

json_ptr collect_tasks(const json_t *tasks_root, const char *which, time_t now) {
  json_ptr tasks(json_array());
  json_t *list = json_object_get(tasks_root, which);
  for (size_t i = 0; i < json_array_size(list); ++i) {
    const json_t *task = json_array_get(list, i);
    json_ptr out(json_object());
    for (const char *member :
         {"id", "app_name", "target_version", "action", "status", "status_time"}) {
      json_object_set_new(out.get(), member, copy_member(task, member));
    }
    const json_t *since = json_object_get(task, "status_time");
    // The age is null when "status_time" is missing, not an integer or not above 0. A clock set
    // back cannot make it negative: with NOW 1000, a time of 940 gives 60 and a time of 1005 gives
    // 0.
    json_object_set_new(out.get(), "seconds_in_status",
                        json_is_integer(since) && json_integer_value(since) > 0
                            ? json_integer(std::max<json_int_t>(0, now - json_integer_value(since)))
                            : json_null());
    json_object_set_new(out.get(), "error_msg", copy_member(task, "error_msg"));
    json_array_append(tasks.get(), out.get());
  }
  return tasks;
}

// VALUE as one table cell: strings as they are (control characters shown as '?'), arrays as their
// elements separated by spaces, null as "-".
std::string cell(const json_t *value) {
  if (value == nullptr || json_is_null(value)) {
    return "-";
  }
  if (json_is_string(value)) {
    return kivo_shown(std::string(json_string_value(value), json_string_length(value)));
  }
  if (json_is_array(value)) {
    std::string text;
    for (size_t i = 0; i < json_array_size(value); ++i) {
      // Appended in two steps: GCC 12 at -O3 warns (restrict) on "const char *" + string.
      if (i > 0) {
        text += ' ';
      }
      text += cell(json_array_get(value, i));
    }
    return text.empty() ? "-" : text;
  }
  if (json_is_integer(value)) {
    return std::to_string(json_integer_value(value));
  }
  if (json_is_boolean(value)) {
    return json_is_true(value) ? "yes" : "no";
  }
  return "?";
}

// Shows at most the two largest units and drops the rest: 59 gives "59s", 3725 gives "1h2m" and
// 90000 gives "1d1h". A null age gives "-".
std::string duration(const json_t *seconds) {
  if (!json_is_integer(seconds)) {
    return "-";
  }
  json_int_t s = json_integer_value(seconds);
  if (s < 60) {
    return std::to_string(s) + "s";
  }
  if (s < 3600) {
    return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  }
  if (s < 86400) {
    return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m";
  }
  return std::to_string(s / 86400) + "d" + std::to_string(s / 3600 % 24) + "h";
}

using row = std::vector<std::string>;

void print_table(FILE *out, const std::string &title, const row &head,
                 const std::vector<row> &rows) {
  (void)fprintf(out, "\n%s (%zu)%s\n", title.c_str(), rows.size(), rows.empty() ? ": none" : ":");
  if (rows.empty()) {
    return;
  }
  std::vector<size_t> width(head.size());
  for (size_t c = 0; c < head.size(); ++c) {
    width[c] = head[c].size();
    for (const row &r : rows) {
      width[c] = std::max(width[c], r[c].size());
    }
  }
  const auto line = [&](const row &r) {
    std::string text = " ";
    for (size_t c = 0; c < r.size(); ++c) {
      text += " " + r[c];
      if (c + 1 < r.size()) {
        text.append(width[c] - r[c].size() + 1, ' ');
      }
    }
    (void)fprintf(out, "%s\n", text.c_str());
  };
  line(head);
  for (const row &r : rows) {
    line(r);
  }
}

// The cells' order must match the heading list passed to print_table below.
void print_tasks(FILE *out, const char *title, const json_t *tasks) {
  std::vector<row> rows;
  for (size_t i = 0; i < json_array_size(tasks); ++i) {
    const json_t *t = json_array_get(tasks, i);
    rows.push_back({cell(json_object_get(t, "id")), cell(json_object_get(t, "app_name")),
                    cell(json_object_get(t, "target_version")), cell(json_object_get(t, "action")),
                    cell(json_object_get(t, "status")),
                    duration(json_object_get(t, "seconds_in_status")),
                    cell(json_object_get(t, "error_msg"))});
  }
  print_table(out, title, {"ID", "APP", "TARGET", "ACTION", "STATUS", "IN STATUS", "ERROR"}, rows);
}

const char *text_of(const json_t *object, const char *member) {
  const char *text = json_string_value(json_object_get(object, member));
  return text != nullptr ? text : "";
}

// What went wrong in the exchange OUTCOME (a "last_check" or "last_report" of the health file)
// and what to do; "" when it went well or has not happened.
std::string exchange_verdict(const json_t *outcome, const char *exchange,
                             const std::string &settings) {
  if (!json_is_object(outcome) || json_is_true(json_object_get(outcome, "ok"))) {
    return "";
  }
  const json_int_t status = json_integer_value(json_object_get(outcome, "http_status"));
  const std::string error = kivo_shown(text_of(outcome, "error"));
  if (status == 401) {
    return "server refused the signature (HTTP 401): check signing_key in " + settings;
  }
  if (status == 0) {
    return std::string(exchange) + " failed: " + error + ": check server_url and ca_file in " +
           settings + " and the network";
  }
  // The reason is the status itself when the server sent nothing more.
  const std::string http = "HTTP " + std::to_string(status);
  return "server answered " + http + " to the " + exchange +
         (error.empty() || error == http ? "" : ": " + error) + ": check server_url in " + settings;
}

}  // namespace

std::string kivo_status_verdict(const json_t *status) {
  const json_t *daemon = json_object_get(status, "daemon");
  const json_t *health = json_object_get(status, "health");
  const std::string dir = text_of(status, "config_path");
  const std::string settings = dir + "/server.json";
  if (!json_is_true(json_object_get(daemon, "running"))) {
    return "not running: start it with systemctl start kivo_updater.service";
  }
  if (!json_is_object(health) || json_integer_value(json_object_get(health, "pid")) !=
                                     json_integer_value(json_object_get(daemon, "pid"))) {
    return "unknown: the running daemon has not written " + dir + "/health.json";
  }
  if (const char *error = json_string_value(json_object_get(health, "settings_error"))) {
    return "server settings unusable: " + kivo_shown(error) + ": fix " + settings;
  }
  if (json_is_null(json_object_get(health, "node_id"))) {
    return "no node id: " + kivo_shown(text_of(health, "node_id_file")) +
           " holds no \"node_id\" and --node_id is not given";
  }
  if (std::string v =
          exchange_verdict(json_object_get(health, "last_check"), "update check", settings);
      !v.empty()) {
    return v;
  }
  if (strcmp(text_of(health, "package_key"), "unusable") == 0) {
    return "package key unusable: every install is refused: check package_key in " + settings;
  }
  if (std::string v =
          exchange_verdict(json_object_get(health, "last_report"), "task report", settings);
      !v.empty()) {
    return v;
  }
  if (!json_is_object(json_object_get(health, "last_check"))) {
    return "healthy (no update check yet)";
  }
  return "healthy";
}

json_ptr kivo_status_collect(const std::string &config_dir, time_t now, std::string &why) {
  json_ptr apps = load_state(config_dir, "apps.json", why);
  json_ptr tasks = apps ? load_state(config_dir, "tasks.json", why) : nullptr;
  if (!tasks) {
    return nullptr;
  }
  const std::optional<pid_t> holder = kivo_instance_lock_holder(config_dir);
  json_ptr daemon(json_object());
  json_object_set_new(daemon.get(), "running", json_boolean(holder.has_value()));
  json_object_set_new(daemon.get(), "pid",
                      holder && *holder > 0 ? json_integer(*holder) : json_null());
  json_ptr status(json_object());
  json_object_set_new(status.get(), "config_path", json_string(config_dir.c_str()));
  if (json_ptr trial = kivo_self_update_status(config_dir)) {
    json_object_set_new(status.get(), "self_update", trial.release());
  }
  json_object_set(status.get(), "daemon", daemon.get());
  json_object_set_new(status.get(), "apps", collect_apps(apps.get()).release());
  json_object_set_new(status.get(), "pending",
                      collect_tasks(tasks.get(), "pending", now).release());
  json_object_set_new(status.get(), "completed",
                      collect_tasks(tasks.get(), "completed", now).release());
  std::string no_health;
  json_ptr health = load_state(config_dir, KIVO_HEALTH_FILE, no_health);
  json_object_set_new(status.get(), "health", health ? health.release() : json_null());
  json_object_set_new(status.get(), "verdict",
                      json_string(kivo_status_verdict(status.get()).c_str()));
  return status;
}

void kivo_status_print(FILE *out, const json_t *status) {
  const json_t *daemon = json_object_get(status, "daemon");
  const std::string dir = cell(json_object_get(status, "config_path"));
  if (json_is_true(json_object_get(daemon, "running"))) {
    (void)fprintf(out, "daemon: running (pid %s) on %s\n",
                  cell(json_object_get(daemon, "pid")).c_str(), dir.c_str());
  } else {
    (void)fprintf(out, "daemon: not running on %s\n", dir.c_str());
  }
  (void)fprintf(out, "verdict: %s\n", cell(json_object_get(status, "verdict")).c_str());
  if (const json_t *trial = json_object_get(status, "self_update"); json_is_object(trial)) {
    (void)fprintf(out, "%s\n",
                  kivo_self_update_status_line(trial, static_cast<int64_t>(time(nullptr))).c_str());
  }
  const json_t *health = json_object_get(status, "health");
  if (json_is_object(health)) {
    const json_t *id = json_object_get(health, "node_id");
    const std::string source = text_of(health, "node_id_source");
    std::string from;
    if (source == "option") {
      from = " (from --node_id)";
    } else if (source == "file") {
      from = " (from " + cell(json_object_get(health, "node_id_file")) + ")";
    }
    (void)fprintf(out, "node id: %s%s\n", cell(id).c_str(), from.c_str());
    (void)fprintf(out, "server: %s\n", cell(json_object_get(health, "server_url")).c_str());
    (void)fprintf(out, "package key: %s\n", cell(json_object_get(health, "package_key")).c_str());
    for (const auto &[member, title] : {std::pair{"last_check", "last update check"},
                                        std::pair{"last_report", "last task report"}}) {
      const json_t *o = json_object_get(health, member);
      if (!json_is_object(o)) {
        (void)fprintf(out, "%s: none yet\n", title);
        continue;
      }
      char when[32] = "-";
      const time_t t = static_cast<time_t>(json_integer_value(json_object_get(o, "time")));
      struct tm tm_buf {};
      if (localtime_r(&t, &tm_buf) != nullptr) {
        (void)strftime(when, sizeof when, "%F %T", &tm_buf);
      }
      const bool ok = json_is_true(json_object_get(o, "ok"));
      const json_int_t http = json_integer_value(json_object_get(o, "http_status"));
      const std::string answer = http == 0 ? "no answer" : "HTTP " + std::to_string(http);
      (void)fprintf(out, "%s: %s, %s (%s)%s%s\n", title, when, ok ? "ok" : "failed", answer.c_str(),
                    ok ? "" : ": ", ok ? "" : cell(json_object_get(o, "error")).c_str());
    }
  }
  std::vector<row> apps;
  const json_t *list = json_object_get(status, "apps");
  for (size_t i = 0; i < json_array_size(list); ++i) {
    const json_t *a = json_array_get(list, i);
    std::string name = cell(json_object_get(a, "name"));
    if (json_is_true(json_object_get(a, "is_main"))) {
      name += " (main)";
    }
    apps.push_back({name, cell(json_object_get(a, "version")), cell(json_object_get(a, "flags")),
                    cell(json_object_get(a, "history_version"))});
  }
  print_table(out, "apps", {"NAME", "VERSION", "FLAGS", "HISTORY"}, apps);
  print_tasks(out, "pending tasks", json_object_get(status, "pending"));
  print_tasks(out, "completed tasks", json_object_get(status, "completed"));
}

int kivo_status_main(int argc, char **argv) {
  bool as_json = false;
  std::string install_path;
  std::optional<std::string> config_path;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    std::optional<std::string> *target = nullptr;
    std::optional<std::string> install;
    std::string name = arg.substr(0, arg.find('='));
    if (arg == "--json") {
      as_json = true;
      continue;
    }
    if (name == "--config_path") {
      target = &config_path;
    } else if (name == "--install_path") {
      target = &install;
    } else {
      (void)fprintf(stderr, "status: unknown argument: %s\n", arg.c_str());
      (void)fprintf(stderr, "Usage: %s status [--json] [--config_path DIR] [--install_path DIR]\n",
                    argv[0]);
      return 1;
    }
    if (name.size() < arg.size()) {
      *target = arg.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      *target = argv[++i];
    } else {
      (void)fprintf(stderr, "status: %s needs a directory\n", arg.c_str());
      return 1;
    }
    if (install) {
      install_path = *install;
    }
  }
  if (!install_path.empty() && install_path.back() == '/') {
    install_path.pop_back();
  }
  std::string dir = config_path.value_or(install_path + "/etc/kivo/kivo_updater");
  if (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  if (geteuid() != 0) {
    (void)fprintf(stderr, "status needs root: the state files in %s are the daemon's\n",
                  dir.c_str());
    return 1;
  }
  std::string why;
  json_ptr status = kivo_status_collect(dir, time(nullptr), why);
  if (!status) {
    (void)fprintf(stderr, "status: the state cannot be read: %s\n", why.c_str());
    return 1;
  }
  if (as_json) {
    const std::optional<std::string> text = kivo_json_dump_text(status.get(), JSON_INDENT(2));
    if (!text) {
      (void)fprintf(stderr, "status: the state cannot be written as JSON\n");
      return 1;
    }
    printf("%s\n", text->c_str());
  } else {
    kivo_status_print(stdout, status.get());
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
