// The DOWNLOADING step: the package file of a task's target version fetched into the package
// store (continuing a partial download), verified by its digests, and its inner archives and
// control files extracted.
#pragma once

#include <string>

#include "kivo_package.h"
#include "kivo_step.h"
#include "kivo_task.h"

/// The DOWNLOADING step for TASK; LOCK and SUB_LOCK take the package list and the app's sub-list
/// here. 0, -1 (retried), -2 (error_msg set). No task gives -1. Task processor thread. The room for
/// the download is asked only when the package file must be fetched; NEED: the room its data asks
/// for at the installation path.
int kivo_execute_download(kivo_task *task, bool lock, bool sub_lock,
                          kivo_space_need need = kivo_space_need::install);
/// Why the last kivo_execute_download that gave -1 failed: libcurl's text, an HTTP status, a
/// digest mismatch with both digests, a write error. Task processor thread.
[[nodiscard]] const std::string &kivo_execute_download_failure();

/// Checks FILE against the digests of PACKAGE, MD5 first. 0 when every digest it has matches; -1
/// when one differs or FILE cannot be read; -2 when PACKAGE has no digest (TASK's error_msg set).
int check_package_file_hash(const kivo_package *package, kivo_task *task, const char *file);
