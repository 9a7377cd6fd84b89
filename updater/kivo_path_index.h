// Which registered app holds which installed path, as its installed package's file_list.txt says:
// a path belongs to one app. Built once at start from the file lists, kept current as apps are
// installed and uninstalled, so that an install checks its entries and a removal its paths without
// reading every other app's list. Paths are kept in one form: the installation path joined with the
// list's line, without empty and "." components and without a trailing "/".
//
// Thread-safe: the index has its own mutex, taken innermost (nothing else is locked under it).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_package.h"
#include "kivo_task.h"

/// The index's form of INSTALLATION_PATH + "/" + ENTRY; none when a component is "..".
[[nodiscard]] std::optional<std::string> kivo_path_index_key(std::string_view installation_path,
                                                             std::string_view entry);

/// Empties the index and fills it from the file list of every registered app's installed package.
/// Takes the package list's mutex, then (briefly) the app list's; reads the lists unlocked.
void kivo_path_index_build();
/// Makes APP's paths those of PACKAGE's file list (none: APP holds nothing). Reads the file.
void kivo_path_index_set_app(const std::string &app, const kivo_package *package);
/// APP holds nothing any more.
void kivo_path_index_remove_app(const std::string &app);
/// An app other than APP that holds PATH (any form: it is brought to the index's), or none.
[[nodiscard]] std::optional<std::string> kivo_path_index_other_owner(std::string_view path,
                                                                     const std::string &app);
/// Number of paths held (tests and benchmarks).
[[nodiscard]] size_t kivo_path_index_size();

/// The check of TASK's package (of its target version) against the files of other apps, made once
/// its digests match and before anything of the installed version is touched: every entry of the
/// package's data archive that is not a directory and that another app holds ends the task, unless
/// MAY_TAKE (may be empty) says the package may take that app's files. 0 (no conflict, or the data
/// is not there yet: it comes from a URL at unpacking); -2 with error_msg
/// "File conflict with app OTHER: PATH", or "Package archive unreadable: REASON" when the data
/// archive cannot be read, or "Package not exist". FILES, when given, receives the index keys of
/// the archive's non-directory entries in archive order. The caller holds the package list's mutex
/// and the app's sub-list's. Task processor thread.
int kivo_path_index_check_conflicts(kivo_task *t,
                                    const std::function<bool(const std::string &)> &may_take = {},
                                    std::vector<std::string> *files = nullptr);

/// The same check for KEYS (kivo_path_index_key forms of the entries that are not directories)
/// already read from the data archive, so the caller's one pass over the archive serves it.
/// MAY_TAKE as above. 0, or -2 with error_msg "File conflict with app OTHER: PATH". Task
/// processor thread.
int kivo_path_index_check_keys(kivo_task &t, const std::vector<std::string> &keys,
                               const std::function<bool(const std::string &)> &may_take = {});
