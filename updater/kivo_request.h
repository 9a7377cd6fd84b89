// The exchanges with the management server: the update check, which sends the installed apps and
// queues the tasks of the reply in the received list, and the task report. Both are signed POST
// and PATCH requests to the node's URLs under the server base URL of the server settings.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "kivo_common.h"

/// Guards the lazy building of the server URLs and the settings read with them.
extern std::mutex kivo_request_init_mutex;

/// Server settings, read from "server.json" in the configuration directory.
struct kivo_server_settings {
  std::string server_url;   // scheme and host, no trailing "/"
  std::string signing_key;  // shared with the server; never logged
  std::string ca_file;      // PEM bundle trusted instead of the system's store; "" for the system's
  // PEM file of the fleet's package keys; none: packages are not signed. "" when the member is
  // there but no usable name (refused as an unusable key).
  std::optional<std::string> package_key;
};

/// Name of the settings file in the configuration directory.
inline constexpr const char *KIVO_SERVER_SETTINGS_FILE = "server.json";

/// Reads and checks the settings file PATH: it must be a regular file owned by root with no access
/// for group or others, and hold "server_url" (an https address, no trailing "/") and
/// "signing_key", with an optional "ca_file" and "package_key". 0, or -1 after an ERROR naming the
/// file and what is wrong (the key itself is never logged).
[[nodiscard]] int kivo_server_settings_load(const std::string &path, kivo_server_settings &out);

/// Builds both server URLs from the server settings and the node identifier, and trusts the
/// settings' "ca_file" for every later transfer and their "package_key" for every later manifest.
/// 0, or -1 when the option record, the node identifier or valid settings are missing (logged).
/// Callers hold kivo_request_init_mutex.
[[nodiscard]] int kivo_request_url_init();
/// Frees the server URLs and the signing key. Shutdown, after all threads have ended.
void kivo_request_url_destroy();

/// New text buffer with the check payload {"apps":[...]} (app list order, names and versions as
/// JSON strings), or none (logged). Takes the app list's mutex.
[[nodiscard]] kivo_dynamic_buffer_ptr kivo_check_update_payload_build();
/// Parses a check reply of LENGTH bytes and appends its tasks to the received list. 0, or -1 after
/// an ERROR; tasks before a failing element stay appended.
[[nodiscard]] int kivo_check_update_recv_parse(const char *reply, size_t length);
/// Runs one update check; 0 when a status-200 reply was parsed without error, else -1 (logged).
/// When received tasks wait afterwards, wakes the task processor (kivo_task_processor_wake).
/// Loop thread and command listener, also at the same time.
int kivo_check_update_execute();

/// New text buffer with the report body {"pending":[...],"completed":[...]}, or none (logged).
/// The caller holds the pending and completed task lists' mutexes.
[[nodiscard]] kivo_dynamic_buffer_ptr report_tasks_payload_build();
/// Reports the pending and completed tasks; on status 200 empties the completed list and saves
/// the task store. 0 or -1 (logged). Loop thread; holds both task lists through the exchange.
int kivo_report_tasks_execute();
