// The daemon's account of its own health, for the status command: the node id and where it came
// from, the server settings, the outcome of the last update check and of the last task report, and
// the package key. Kept in CONFIG/health.json (a stable interface, see the README), rewritten
// whole and crash-safe at every change, so that status reads it without talking to the daemon.
// Thread-safe: every function takes the module's own (leaf) mutex.
#pragma once

#include <string>

/// Name of the health file in the configuration directory.
inline constexpr const char *KIVO_HEALTH_FILE = "health.json";

enum class kivo_health_exchange { check, report };

/// Starts a fresh account in CONFIG_DIR for this daemon (pid, start time, NODE_ID_FILE: the file
/// the node id is read from when no option gives it); what an earlier daemon noted is dropped.
/// Main thread, before the other functions.
void kivo_health_start(const std::string &config_dir, const std::string &node_id_file);
/// The node id in use and its SOURCE ("option" or "file").
void kivo_health_node_id(const std::string &node_id, const char *source);
/// The server settings as read: the server URL, or ERROR (not empty) when they cannot be used.
void kivo_health_settings(const std::string &server_url, const std::string &error);
/// The package key's state: "none", "usable" or "unusable".
void kivo_health_package_key(const char *state);
/// One exchange with the server ended: HTTP_STATUS (200 accepted, 0 when no answer came) and
/// ERROR, the reason the log gives (empty when accepted).
void kivo_health_exchange_done(kivo_health_exchange which, long http_status,
                               const std::string &error);
/// What the last exchange WHICH ended with, as status shows it: "HTTP N: REASON", REASON alone
/// when no answer came, "accepted", or "not tried yet".
[[nodiscard]] std::string kivo_health_exchange_reason(kivo_health_exchange which);
