// The package registry: one record per (app, version) kept in the package store, grouped in one
// sub-list per app; the package record file kpkg_info.json; the start-up scan of the store.
//
// Store layout, with P the package path of the option record: P/<app name>/<version>/ holds the
// package file, kpkg_info.json, file_list.txt and, for kpkg packages, data.tar and control.tar.
//
// Threads: every user runs on the task processor thread; the mutexes keep the registry consistent
// should another thread read it. Lock order (kivo_lock_order.h): task lists, then
// kivo_package_list's mutex, then a sub-list's mutex, then the app list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_common.h"

struct json_t;

/// Package type codes.
inline constexpr int32_t KIVO_PACKAGE_TYPE_KPKG = 0;
inline constexpr int32_t KIVO_PACKAGE_TYPE_DEB = 1;
inline constexpr int32_t KIVO_PACKAGE_TYPE_IPK = 2;

/// Data type codes: where the unpack step takes the data archive from.
inline constexpr int KIVO_PACKAGE_DATA_TYPE_FILE = 0;
inline constexpr int KIVO_PACKAGE_DATA_TYPE_URL = 1;

/// Match kinds of kivo_package_find_func and kivo_package_sub_list_find_func (key: const char *).
inline constexpr int32_t KIVO_PACKAGE_FIND_BY_NAME = 2;
inline constexpr int32_t KIVO_PACKAGE_FIND_BY_VERSION = 4;

/// File name of the package record in its version directory.
inline constexpr const char *KIVO_PACKAGE_INFO_FILE = "kpkg_info.json";

/// One version of one app in the package store. A missing optional string is std::nullopt; an
/// entry of preserve_paths or conflicting_apps is std::nullopt when the file held a non-string
/// there. The counts of the two arrays are their size().
struct kivo_package {
  std::string app_name;  // checked with kivo_name_is_safe before the record is registered
  std::string version;   // likewise
  std::optional<std::string> src;
  std::optional<std::string> filename;
  std::optional<std::string> md5sum;
  std::optional<std::string> sha256sum;
  std::optional<std::string> data_url;        // kept only for KIVO_PACKAGE_DATA_TYPE_URL
  std::optional<std::string> data_sha256sum;  // of the data fetched from data_url, when given
  std::optional<std::string> installation_path;
  std::optional<std::string> architecture;
  std::optional<std::string> section;
  std::optional<std::string> data_file;     // data archive of non-kpkg packages
  std::optional<std::string> control_file;  // control archive of non-kpkg packages
  std::vector<std::optional<std::string>> preserve_paths;
  std::vector<std::optional<std::string>> conflicting_apps;
  uint64_t size = 0;
  uint64_t unpacked_size = 0;
  int64_t installed_time = 0;
  int32_t priority = 0;
  int32_t package_type = KIVO_PACKAGE_TYPE_KPKG;
  int data_type = KIVO_PACKAGE_DATA_TYPE_FILE;
};

/// The packages of one app, in the order they were added; at most one per version.
struct kivo_package_sub_list {
  std::string app_name;
  kivo_list_ptr<kivo_package> packages;
};

/// The registry: at most one sub-list per app name. Its own mutex guards the list of sub-lists;
/// each sub-list's packages list has its own mutex.
extern kivo_list_ptr<kivo_package_sub_list> kivo_package_list;

/// Creates kivo_package_list. 0 or -1 (no message).
[[nodiscard]] int kivo_package_init();
/// Destroys the registry with every sub-list and package.
void kivo_package_list_destroy();
/// The package list's mutex, taken when LOCK is true and the list exists; nothing held otherwise.
/// The registry comes before the app list (kivo_lock_order.h).
[[nodiscard]] std::unique_lock<std::mutex> kivo_package_list_lock(bool lock = true);

/// The app's sub-list or none. LOCK: take the package list mutex here.
[[nodiscard]] kivo_package_sub_list *kivo_package_sub_list_find(const char *app_name, bool lock);
/// Adds an empty sub-list for APP_NAME; none when the app already has one or on allocation
/// failure. LOCK as above.
kivo_package_sub_list *kivo_package_add_sub_list(const char *app_name, bool lock);
/// The package of (APP_NAME, VERSION) or none. LOCK takes the package list mutex, SUB_LOCK the
/// sub-list's mutex for the search in it.
[[nodiscard]] kivo_package *kivo_package_find(const char *app_name, const char *version, bool lock,
                                              bool sub_lock);
/// Registers PACKAGE at the tail of its app's sub-list (created when missing). 0; -1 when its
/// names are unsafe (ERROR logged), when that version is already registered or when the sub-list
/// cannot be made; the record is then freed. The sub-list's mutex is not taken: callers that
/// share the sub-list hold it. LOCK: take the package list mutex here.
int kivo_package_add(std::unique_ptr<kivo_package> package, bool lock);
/// Removes the directory P/app/version with the removal tool (waiting for it), then the record;
/// drops the sub-list when it becomes empty. 0, or -1 when no such package is registered.
int kivo_package_remove(const char *app_name, const char *version, bool lock, bool sub_lock);
/// Removes every package directory of the app (writing "kivo_rmdir_async %s" and
/// "kivo_rmdir_async end" on standard error around each), then the sub-list with its records.
/// P/app itself stays. 0, or -1 when the app has no sub-list.
int kivo_package_sub_list_remove(const char *app_name, bool lock, bool sub_lock);

/// Path getters: each fills BUFFER (truncating to SIZE, always terminated) and does nothing when
/// PACKAGE or BUFFER is missing or SIZE is 0. The package's directory P/app/version:
void kivo_package_get_path(const kivo_package *package, char *buffer, size_t size);
/// P/app/version/<filename>
void kivo_package_get_package_file(const kivo_package *package, char *buffer, size_t size);
/// P/app/version/file_list.txt
void kivo_package_get_file_list_file(const kivo_package *package, char *buffer, size_t size);
/// data_file as it stands for non-kpkg packages, else P/app/version/data.tar
void kivo_package_get_data_file(const kivo_package *package, char *buffer, size_t size);
/// control_file as it stands for non-kpkg packages, else P/app/version/control.tar
void kivo_package_get_control_file(const kivo_package *package, char *buffer, size_t size);

/// "kpkg" 0, "deb" 1, "ipk" 2; a missing or any other text 0.
[[nodiscard]] int32_t kivo_package_type_str_to_int(const char *text);
/// Reads "size" and "unpacked_size" of ROOT (a manifest or a package record) into P: a missing or
/// non-integer member is 0, and so is one outside 0 to 2^53. None when both were in range;
/// otherwise the key of the first that was not.
[[nodiscard]] const char *kivo_package_sizes_from_json(const json_t *root, kivo_package &p);
/// Logs "package list:" and every sub-list with its packages at INFO. LOCK as above (the
/// sub-lists' mutexes are taken for their packages).
void kivo_package_list_print(bool lock);

/// List callbacks. The free callbacks run just before the list releases the element.
void kivo_package_free_func(kivo_package *package);
bool kivo_package_find_func(int32_t kind, const void *key,
                            const kivo_list_node<kivo_package> *node);
void kivo_package_print_func(const kivo_package *package);
void kivo_package_sub_list_free_func(kivo_package_sub_list *sub_list);
bool kivo_package_sub_list_find_func(int32_t kind, const void *key,
                                     const kivo_list_node<kivo_package_sub_list> *node);
void kivo_package_sub_list_print_func(const kivo_package_sub_list *sub_list);

/// Writes PACKAGE's kpkg_info.json (crash-safe) in P/app/version, creating the directory when it
/// is missing. 0; -1 without record, registry or names, with unsafe names, with a member that
/// cannot be made (invalid UTF-8, an empty array entry): the old file then stays whole. Takes no
/// lock; only reads PACKAGE.
int kivo_package_save_to_config(const kivo_package *package);
/// Loads the record file FILE expected to describe (APP_NAME, VERSION) and registers it (taking
/// the package list mutex). 0, or -1 after an ERROR naming the failed check.
int kivo_package_load_from_conf(const char *file, const char *app_name, const char *version);
/// Start-up scan of the store: loads every P/app/version/kpkg_info.json, removes each version
/// directory without a usable one (and nothing else) and the temporary files interrupted writes of
/// a record left; a directory whose record cannot be read is kept for kivo_get_app_from_config,
/// which claims those of installed versions and drops the others (kivo_package_drop_unreadable).
/// Creates P when it does not exist. Only what is owned by the daemon's user (root) and not
/// writable by others is trusted: the store itself (else nothing is loaded and the result is -1),
/// each app and version directory and each record file (else it is left alone, neither loaded nor
/// removed, with an ERROR naming owner and mode). 0 or -1.
int kivo_package_check_local();
/// The record file of APP_NAME VERSION when the scan could not read it and kept its directory
/// (that directory is then kept for good); none otherwise.
[[nodiscard]] std::optional<std::string> kivo_package_unreadable_record(const std::string &app_name,
                                                                        const std::string &version);
/// Removes the directories of the unreadable records nobody claimed, with ERROR "load package
/// config file FILE failed, removing dir DIR".
void kivo_package_drop_unreadable();
/// What an ended task leaves of its version APP_NAME VERSION in the store: its partial downloads
/// ("*.part") and plain copies ("*.plain") are removed, then the version directory when that left
/// it empty, then the app's directory when empty too. Nothing else is touched; no lock is taken.
/// Task processor thread.
void kivo_package_tidy_version_dir(const std::string &app_name, const std::string &version);
