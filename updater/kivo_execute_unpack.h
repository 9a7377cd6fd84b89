// The UNPACKING step, which lists the data archive's entries in file_list.txt and extracts it into
// the app's installation path (never outside it), with the record of the paths the install
// created.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>

#include "kivo_package.h"
#include "kivo_step.h"
#include "kivo_task.h"

/// The directories (and files) of PACKAGE's file list that its install created, as index keys
/// (kivo_path_index_key), from the record the UNPACKING step writes before it extracts anything;
/// none when PACKAGE has no record (it was installed before records were kept).
[[nodiscard]] std::optional<std::unordered_set<std::string>> unpack_created_paths(
    const kivo_package *package);
/// The UNPACKING step for TASK; LOCK and SUB_LOCK take the package list and the app's sub-list
/// here. 0, -1 (retried), -2 (error_msg set). No task gives -1. Task processor thread.
/// PREVIOUS_VERSION: the version of the app whose files are on the node, against whose shipped
/// conffiles the new ones are settled; none: the app's installed version. NEED: the room asked for
/// at the installation path.
int kivo_execute_unpack(kivo_task *task, bool lock, bool sub_lock,
                        const std::optional<std::string> &previous_version = std::nullopt,
                        kivo_space_need need = kivo_space_need::install);
