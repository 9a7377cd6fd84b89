// The daemon's options and install paths: the option record, the package store's place and the
// node identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libkivo_option.h"

/// The updater's own version, printed by -v.
inline constexpr const char *KIVO_UPDATER_VERSION = "645";

/// Options and paths. Filled on the main thread by kivo_option_init before any other thread
/// exists, read-only afterwards except node_id, which the loop thread sets once from none to a
/// value under node_id_mutex (read it with kivo_option_node_id from other threads).
struct kivo_option {
  int32_t check_update_time = 0;            // seconds; below 1: the default
  int32_t reporte_task_time = 0;            // seconds; below 1: the default
  std::string install_path;                 // without a trailing "/"; "" is the root
  std::optional<std::string> package_path;  // none until resolved
  std::string config_path = "/etc/kivo/kivo_updater";
  std::optional<std::string> node_id;  // guarded by node_id_mutex
  unsigned debug = 0;                  // 0 off, 1 set by -d, 2 set by -D
  unsigned script_timeout = 1800;  // seconds a control script may run; a value below 1 is ignored
  // Seconds a task's download may keep failing before the task ends as ERROR; below 1 ignored.
  int64_t task_give_up = 86400;
  unsigned task_period = 10;  // seconds between runs of the task processor; below 1 ignored
  // Factor applied to the back-offs between attempts of a step (tests make them short); a value
  // that is not a positive number is ignored.
  double retry_scale = 1.0;
  // Seconds a new version of the updater has to confirm itself after a self-update; below 1
  // ignored.
  int64_t self_update_confirm = 600;
  std::mutex node_id_mutex;
};

/// The option record; created by kivo_option_init, freed by kivo_option_destroy.
extern std::unique_ptr<kivo_option> kivo_option_info;
/// True once the config_path option has been handled. Main thread only.
extern bool config_path_set;

/// The options in table order: d, D, v, install_path, config_path, node_id, check_update_time,
/// reporte_task_time, script_timeout, task_give_up, task_period, retry_scale, self_update_confirm,
/// h, help, version.
inline constexpr size_t KIVO_OPTION_COUNT = 16;
extern const libkivo_option kivo_option_table[KIVO_OPTION_COUNT];

/// Writes the usage text (options, command words, files) to OUT; a new option or command adds its
/// line to the tables in kivo_option.cpp.
void kivo_option_usage(FILE *out, const char *program);

/// Builds the option record from the command line (main has already sent a command word to the
/// client, kivo_command_parse): kivo_option_parse, then kivo_option_settle. May end the process
/// (status 0 or 1).
void kivo_option_init(int argc, char **argv);
/// The first half of kivo_option_init, which touches no file: a fresh record, the test of the
/// first argument and option parsing. -h, --help, -v and --version print and end the process with
/// status 0; an unknown first argument, an unknown option or one missing its argument print the
/// usage naming it on standard error and end it with status 1.
void kivo_option_parse(int argc, char **argv);
/// The second half: package path resolution, then the debug probe line or standard output (and
/// standard error unless it is the journal) sent to "/dev/null".
void kivo_option_settle();
/// Frees the option record.
void kivo_option_destroy();

/// Settles the package store directory: the package path file or the default store, then
/// kivo_set_package_path. Leaves package_path none when the file is unreadable. Its move to a
/// larger disk is kivo_store_move's, once the log has started.
void kivo_get_package_path();
/// Stores DIR (one trailing "/" removed) as the package store and writes the package path file.
/// 0, or -1 when the file cannot be written (the stored path stays).
int kivo_set_package_path(const char *dir);
/// Reads "node_id" of the monitor's node record into the option record. 0 or -1 (logged).
int kivo_get_node_id_from_config();
/// The monitor's node record that kivo_get_node_id_from_config reads.
[[nodiscard]] std::string kivo_option_node_id_file();
/// Thread-safe copy of the node identifier; none while unknown.
[[nodiscard]] std::optional<std::string> kivo_option_node_id();

/// The option handlers of kivo_option_table.
void kivo_option_set_debug(const char *arg);
void kivo_option_set_debug_more(const char *arg);
void kivo_option_print_version(const char *arg);
void kivo_option_print_help(const char *arg);
void kivo_option_set_install_path(const char *arg);
void kivo_option_set_config_path(const char *arg);
void kivo_option_set_node_id(const char *arg);
void kivo_option_set_check_update_time(const char *arg);
void kivo_option_set_reporte_task_time(const char *arg);
void kivo_option_set_script_timeout(const char *arg);
void kivo_option_set_task_give_up(const char *arg);
void kivo_option_set_task_period(const char *arg);
void kivo_option_set_retry_scale(const char *arg);
void kivo_option_set_self_update_confirm(const char *arg);

/// Test seam: a fresh option record with the defaults, as the first step of kivo_option_init.
void kivo_option_reset();
