// The checks made before an installed version is touched: at the end of DOWNLOADING, once the
// digests match, every archive of the package is read once (the package file, its control archive
// and its data archive) for unsafe entry names, damage, file conflicts with other apps and the
// space its data needs at the installation path. A package whose data comes from its data URL has
// that archive checked when it arrives at UNPACKING. Task processor thread, with the package list
// (and the app's sub-list) held by the step that calls.
#pragma once

#include <string>
#include <vector>

#include "kivo_package.h"
#include "kivo_step.h"
#include "kivo_task.h"

/// Checks PACKAGE (TASK's target) whose package file has matched its digests, extracting its inner
/// archives into the package directory (unpack_package_file) between the reading of the package
/// file and that of the inner archives. 0; -1 when the inner archives cannot be written (retried);
/// -2 with TASK's error_msg set when the package can never be installed. NEED: the room the data
/// asks for at the installation path.
[[nodiscard]] int kivo_verify_package(kivo_task &task, kivo_package &package,
                                      kivo_space_need need = kivo_space_need::install);

/// Checks the data archive of PACKAGE (names, damage, conflicts, space as NEED says). 0 or -2
/// (error_msg set).
[[nodiscard]] int kivo_verify_data(kivo_task &task, const kivo_package &package,
                                   kivo_space_need need = kivo_space_need::install);

/// Whether FILES (the index keys of the non-directory entries of PACKAGE's data archive, read by
/// the caller's one pass) would land on paths that another app or a system package owns; the apps
/// PACKAGE replaces may give theirs up. 0 when no path conflicts, -2 with TASK's error_msg set
/// when one does. Called once the data archive has passed its other checks.
[[nodiscard]] int kivo_verify_file_conflicts(kivo_task &task, const kivo_package &package,
                                             const std::vector<std::string> &files);

/// Once PACKAGE (TASK's target) is installed: the files of the apps its Replaces field names that
/// it now holds too are theirs no more (their file lists and the index lose them), as dpkg hands a
/// replaced file over, so the replaced app's removal leaves them and PACKAGE's removal takes them.
/// The caller holds the package list; the app list is taken here.
void kivo_verify_take_replaced(const kivo_task &task, const kivo_package &package);
