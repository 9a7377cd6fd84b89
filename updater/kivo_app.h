// The app registry: the apps installed on the node, their flags and previous versions, persisted
// in apps.json; and the guarantee that exactly one main app (the updater itself) exists.
//
// Threads: the task processor, the command listener and the update check on the loop thread all
// use the registry; kivo_app_list's mutex guards the list and every record in it. Callers that
// find a record and then use it hold the mutex across both and pass lock false. The app list is
// innermost in the daemon's lock order (kivo_lock_order.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kivo_common.h"
#include "kivo_option.h"

struct kivo_package;

/// The main app: the updater itself, at the running program's version.
inline constexpr const char *KIVO_MAIN_APP_NAME = "KIVO_X64_LINUX";
inline constexpr const char *KIVO_MAIN_APP_VERSION = KIVO_UPDATER_VERSION;

/// App flags (bit values) and the value returned for an unknown flag name.
inline constexpr int32_t APP_FLAG_NOFLAG = 0;
inline constexpr int32_t APP_FLAG_REINSTREQ = 1;
inline constexpr int32_t APP_FLAG_HOLD = 2;
inline constexpr int32_t APP_FLAG_NOPRUNE = 4;
inline constexpr int32_t APP_FLAG_PRESERVE_CONF = 8;
inline constexpr int32_t APP_FLAG_CUSTOM = 32;
inline constexpr int32_t APP_FLAG_INVALID = 33;
/// Every known flag bit; a flag set with any other bit is refused.
inline constexpr int32_t APP_FLAG_KNOWN = APP_FLAG_REINSTREQ | APP_FLAG_HOLD | APP_FLAG_NOPRUNE |
                                          APP_FLAG_PRESERVE_CONF | APP_FLAG_CUSTOM;

/// Match kinds of kivo_app_find_func: key const char * name, const bool * is_main, const int32_t *
/// bit set sharing a bit with flags.
inline constexpr int32_t KIVO_APP_FIND_BY_NAME = 2;
inline constexpr int32_t KIVO_APP_FIND_BY_MAIN = 3;
inline constexpr int32_t KIVO_APP_FIND_BY_FLAGS = 5;

/// One installed app.
struct kivo_app {
  std::string name;                 // the registry's key; never empty in a registered record
  std::string version;              // the installed version
  kivo_package *package = nullptr;  // not owned: the package record of (name, version), or none
  /// Previous versions as a ring: newest first are the slots history_index, +1, +2 (modulo 3)
  /// up to the first empty slot.
  std::array<std::string, 3> history_version;
  int32_t history_index = 0;
  int32_t flags = 0;
  bool is_main = false;
};

/// The registry, in insertion order; lookups find the first record of a name.
extern kivo_list_ptr<kivo_app> kivo_app_list;

/// Creates kivo_app_list. 0, or -1 after ERROR "app list create failed".
[[nodiscard]] int kivo_app_init();
/// Destroys the list and every record (never the linked packages).
void kivo_app_destroy();

/// A new record holding copies of NAME and VERSION and the link PACKAGE: no flags, not main,
/// empty history. None when NAME or VERSION is missing or unsafe as a store path (ERROR logged).
[[nodiscard]] std::unique_ptr<kivo_app> kivo_app_create_new(const char *name, const char *version,
                                                            kivo_package *package);
/// Appends APP at the tail. LOCK: take the app list mutex here.
void kivo_app_list_add(std::unique_ptr<kivo_app> app, bool lock);
/// Removes and frees the first record named NAME, if any. LOCK as above.
void kivo_app_remove(const char *name, bool lock);
/// The first record named NAME, or none. LOCK as above; use the result only under the mutex.
[[nodiscard]] kivo_app *kivo_app_find_by_name(const char *name, bool lock);

/// Bit value of a flag name ("HOLD" or "hold" ...); 0 for "NOFLAG"/"noflag"; 33 otherwise.
[[nodiscard]] int32_t app_flag_str_to_int(const char *text);
/// Name of the flag 1, 2, 4, 8 or 32; "NOFLAG" for any other value.
[[nodiscard]] const char *app_flag_int_to_str(int32_t value);
/// True when FLAGS and FLAG are both 0; false when FLAG is above 32; else whether they share a bit.
[[nodiscard]] bool kivo_app_flag_check(int32_t flags, int32_t flag);
/// The previous versions of APP, newest first (at most three). Caller holds the app list mutex.
[[nodiscard]] std::vector<std::string> kivo_app_history(const kivo_app &app);

/// Loads apps.json into the list (once, at the task processor's start, after the package records
/// so that each app is linked to its package). An unusable file is reset to its empty form.
/// Records without a safe name or version are refused with an ERROR. An app whose installed
/// version's record the store scan could not read is flagged REINSTREQ (ERROR naming the file, and
/// apps.json saved); the store directories of the other unreadable records go. 0 or -1.
int kivo_get_app_from_config();
/// Writes the whole list to apps.json (crash-safe: a failure leaves the old file whole). LOCK:
/// take the app list mutex here, held across the write. 0 or -1.
int kivo_set_app_config(bool lock);

/// Drops VERSION from the history of the first app named NAME (the remaining entries keep their
/// order). With REMOVE_PACKAGE its package record and directory go too. PACKAGE_LOCK: take the
/// package list mutex here, before the app list's (so never with the app list already held).
/// LOCK: take the app list mutex here.
void kivo_app_history_version_del(const char *name, const char *version, bool remove_package,
                                  bool package_lock, bool lock);
/// Makes VERSION the installed version of APP: the old one becomes the newest history entry; the
/// entry pushed out of the three loses its package record and directory when REMOVE_PACKAGE. The
/// package link is not changed. PACKAGE_LOCK and LOCK as above.
void kivo_app_version_update(kivo_app *app, const char *version, bool remove_package,
                             bool package_lock, bool lock);
/// Ensures exactly one main app "KIVO_X64_LINUX" at "645" with PRESERVE_CONF, then saves
/// apps.json. PACKAGE_LOCK takes the package list mutex first, LOCK then the app list mutex;
/// SUB_LIST_LOCK goes to the package lookup. 0, or -1 without a list or when the main app cannot
/// be created.
int kivo_app_check_main(bool lock, bool package_lock, bool sub_list_lock);
/// Points every app linked to OLD_PACKAGE at REPLACEMENT (none clears the links). Call it before
/// a package record is freed or replaced. Caller holds the package list and the app list mutex.
void kivo_app_relink_package(const kivo_package *old_package, kivo_package *replacement);
/// Clears every app's link to a package record of APP_NAME (before the app's sub-list is freed).
/// Caller holds the package list and the app list mutex.
void kivo_app_unlink_packages_of(const char *app_name);
/// Logs "app list:" and every record at INFO. 0, or -1 without a list. LOCK as above.
int kivo_app_list_print(bool lock);

/// List callbacks.
void kivo_app_free_func(kivo_app *app);
bool kivo_app_find_func(int32_t kind, const void *key, const kivo_list_node<kivo_app> *node);
void kivo_app_print_func(const kivo_app *app);
