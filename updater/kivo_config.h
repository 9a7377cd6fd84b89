// Names of the two state files in the configuration directory, the daemon's working directories
// and the empty ("reset") forms of the state files.
#pragma once

#include <jansson.h>

#include <memory>
#include <optional>
#include <string>

/// Paths of the state files, both formed from the configuration path of the option record.
struct kivo_config {
  std::string apps_json_file;   // "<config path>/apps.json"
  std::string tasks_json_file;  // "<config path>/tasks.json"
};

/// The config record; none before kivo_config_init and after kivo_config_destroy. Set and cleared
/// on the main thread while no worker thread runs; read-only (no lock) in between.
extern std::unique_ptr<kivo_config> kivo_config_info;

/// Forms the state file paths from kivo_option_info and creates the install path, the
/// configuration path and the package path (mode 0755, results not examined). Removes the
/// temporary files that interrupted writes of state files left in the configuration directory and
/// in the preserved-copy directories ("*.json.tmp.*"). 0, or -1 (silently)
/// when the option record or one of its three paths is missing.
[[nodiscard]] int kivo_config_init();
/// Frees the config record; nothing without one.
void kivo_config_destroy();

/// The apps.json path, owned by the config record; nullptr without one.
[[nodiscard]] const char *kivo_config_get_apps_json_file();
/// The tasks.json path, owned by the config record; nullptr without one.
[[nodiscard]] const char *kivo_config_get_tasks_json_file();

/// Replaces apps.json by {"apps": []} (crash-safe). 0, or -1 without a config record or when the
/// file cannot be written (ERROR logged; the old file stays whole). Callers serialise writers of
/// apps.json through the app list mutex.
int kivo_config_reset_apps_json_file();
/// Replaces tasks.json by {"pending": [], "completed": []} as above. 0 or -1.
int kivo_config_reset_tasks_json_file();

/// Writes ROOT to PATH crash-safe in the state file layout (jansson, indentation 4) and logs the
/// failure at ERROR: "Error opening file for writing" when the file cannot be created, "Error
/// writing JSON to file" when it cannot be written (a failure that repeats the last one of PATH at
/// DEBUG only, and INFO "PATH written again" once it ends). 0 or -1. Shared by every state file
/// writer; any thread.
int kivo_config_write_json(const char *path, const json_t *root);
/// Why the last write of the state file PATH through kivo_config_write_json failed (strerror's
/// text); none when it succeeded or PATH was never written. Any thread.
[[nodiscard]] std::optional<std::string> kivo_config_write_failure(const std::string &path);
