// The package's archives put where they belong: the inner data and control archives taken out of
// the package file, the control archive extracted into the package's control directory, and the
// UNPACKING step, which lists the data archive's entries in file_list.txt and extracts it into the
// app's installation path. Archives never reach outside where they are extracted.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>

#include "kivo_package.h"
#include "kivo_task.h"

/// Extracts the inner archives of PACKAGE's package file into its package directory and sets
/// data_file and control_file (saved in kpkg_info.json at once, so a restart keeps them). 0, -1,
/// or -2 when an entry is unsafe (UNSAFE_NAME, when given, receives it).
int unpack_package_file(kivo_package *package, std::string *unsafe_name = nullptr);
/// Extracts PACKAGE's control archive into P/app/version/control. 0, -1, or -2 as above.
int unpack_control_file(kivo_package *package, std::string *unsafe_name = nullptr);
/// Why PACKAGE's package file, or the control archive taken out of it, can never be read (the
/// archive library's text, or the inner archive that is missing), or none when both can: a failure
/// to extract them is then the node's and worth another attempt.
[[nodiscard]] std::optional<std::string> unpack_unreadable_reason(const kivo_package *package);
/// The data archive of PACKAGE as the checks and the extraction read it: a compressed archive (a
/// deb's data.tar.xz, say) is decompressed once into a plain copy beside it (its path +
/// ".plain"), made anew when FRESH, otherwise reused when there, so that both passes read it
/// without decompressing again; the unpacking step removes it when it ends. The archive itself
/// when it is not compressed or the copy cannot be made.
[[nodiscard]] std::string unpack_plain_data(const kivo_package &package, bool fresh);

/// The directories (and files) of PACKAGE's file list that its install created, as index keys
/// (kivo_path_index_key), from the record the UNPACKING step writes before it extracts anything;
/// none when PACKAGE has no record (it was installed before records were kept).
[[nodiscard]] std::optional<std::unordered_set<std::string>> unpack_created_paths(
    const kivo_package *package);
/// The UNPACKING step for TASK; LOCK and SUB_LOCK take the package list and the app's sub-list
/// here. 0, -1 (retried), -2 (error_msg set). No task gives -1. Task processor thread.
/// PREVIOUS_VERSION: the version of the app whose files are on the node, against whose shipped
/// conffiles the new ones are settled; none: the app's installed version.
int kivo_execute_unpack(kivo_task *task, bool lock, bool sub_lock,
                        const std::optional<std::string> &previous_version = std::nullopt);
