// The "status" command word: the node's apps and tasks at a glance, read from the state files, and
// whether a daemon holds the configuration directory's lock. Reads only; works with or without a
// running daemon.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

#include "kivo_json.h"

/// The command word that runs kivo_status_main instead of the daemon or the command client.
inline constexpr const char *KIVO_STATUS_WORD = "status";

/// The command: ARGV[1] is "status", followed by any of "--json", "--config_path DIR" and
/// "--install_path DIR" (also "--name=DIR"). Prints the table, or with "--json" one JSON object,
/// on standard output. Returns the exit status: 0, or 1 after a message on standard error when the
/// caller is not root, an argument is unknown or the state cannot be read.
int kivo_status_main(int argc, char **argv);

/// The status of the configuration directory CONFIG_DIR as one JSON object: "config_path",
/// "daemon" {"running", "pid"}, "apps" (name, version, is_main, flags, history_version) and
/// "pending" and "completed" tasks (id, app_name, target_version, action, status, status_time,
/// seconds_in_status, error_msg) as the state files hold them, NOW giving seconds_in_status;
/// "health", the daemon's health.json (null when there is none), and "verdict".
/// None, with the reason in WHY, when apps.json or tasks.json cannot be read or parsed.
[[nodiscard]] json_ptr kivo_status_collect(const std::string &config_dir, time_t now,
                                           std::string &why);

/// The one-line verdict on STATUS (as kivo_status_collect makes it, "health" and "daemon" read):
/// "healthy", or what is wrong and what to do.
[[nodiscard]] std::string kivo_status_verdict(const json_t *status);

/// Writes STATUS (as kivo_status_collect makes it) to OUT as text tables.
void kivo_status_print(FILE *out, const json_t *status);
