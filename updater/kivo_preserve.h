// Preserved paths: an app's chosen configuration kept across the removal of its old version and
// the unpacking of the new one. Saved copies live in a root-only store under the configuration
// directory, one directory per app ("preserve/APP/relative" for paths relative to the
// installation path, "preserve/APP/absolute" for absolute ones), from the removal until the task
// is installed or uninstalled, so an interrupted upgrade still restores them and a failed one
// leaves them for the operator. Task processor thread.
#pragma once

#include <string>

#include "kivo_package.h"

/// Copies each preserve path of PACKAGE (the installed version) into the app's store; a path
/// whose source is gone keeps the copy an earlier attempt saved. Failures are logged and skip the
/// path.
void save_preserve_paths(const kivo_package *package);
/// Copies the saved copies of PACKAGE's (the version just unpacked) preserve paths back over what
/// the new package put there: relative paths under its installation path, absolute paths to
/// their own place. The saved copies stay until kivo_preserve_discard.
void load_preserve_paths(const kivo_package *package);
/// Removes APP_NAME's saved copies (its task has been completed).
void kivo_preserve_discard(const std::string &app_name);
/// Whether APP_NAME has saved copies.
[[nodiscard]] bool kivo_preserve_saved(const std::string &app_name);
/// The store directory of APP_NAME: CONFIG/preserve/APP_NAME.
[[nodiscard]] std::string kivo_preserve_dir(const std::string &app_name);
