// Preserved paths: an app's chosen configuration kept across the removal of its old version (or
// the unpacking of the new one over it) and the unpacking of the new one. Saved copies live in a
// root-only store under the configuration directory, one directory per app
// ("preserve/APP/relative" for paths relative to the installation path, "preserve/APP/absolute"
// for absolute ones), from before the old version is touched until the task is installed or
// uninstalled, so an interrupted upgrade still restores them and a failed one leaves them for the
// operator. The copies belong to the work that saved them (its record in kivo_task_work says so,
// and follows the work when its task is merged into a newer one): only that work restores them,
// and they go when a later work of the app starts saving. Task processor thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kivo_package.h"

/// Copies each preserve path of PACKAGE (the installed version) into the app's store for task
/// TASK_ID's work; copies another work saved are removed first, unless KEEP_EARLIER (the installed
/// version needs a reinstall: its tree is what a failed task left), when this work takes them
/// over as they are and copies nothing. A path whose source is gone keeps the copy an earlier
/// attempt of the same task saved. None when every existing path was copied; else the first
/// failure as "PATH: REASON" (logged at ERROR), and the paths after it are not copied.
[[nodiscard]] std::optional<std::string> save_preserve_paths(const kivo_package *package,
                                                             int32_t task_id,
                                                             bool keep_earlier = false);
/// Copies the saved copies of PACKAGE's preserve paths back over what was unpacked: relative
/// paths under its installation path, absolute paths to their own place. Only copies that the work
/// of task TASK_ID saved are restored. The saved copies stay until kivo_preserve_discard.
void load_preserve_paths(const kivo_package *package, int32_t task_id);
/// Removes APP_NAME's saved copies (its task has been completed).
void kivo_preserve_discard(const std::string &app_name);
/// Whether APP_NAME has saved copies.
[[nodiscard]] bool kivo_preserve_saved(const std::string &app_name);
/// The store directory of APP_NAME: CONFIG/preserve/APP_NAME.
[[nodiscard]] std::string kivo_preserve_dir(const std::string &app_name);
