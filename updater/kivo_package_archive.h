// What the checks and the unpacking both need of a package's archives in its package directory:
// the inner data and control archives taken out of the package file, the control archive
// extracted into the package's control directory, the plain copy of a compressed data archive and
// why a package file can never be read. Task processor thread, with the package list held by the
// step that calls.
#pragma once

#include <optional>
#include <string>

#include "kivo_package.h"

/// The record of the paths an install created, kept in the package directory beside the file list.
inline constexpr const char *KIVO_PACKAGE_CREATED_FILE = "created_paths.txt";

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
