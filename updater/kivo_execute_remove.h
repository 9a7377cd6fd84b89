// The REMOVING step: an installed package's files deleted from its installation path one by one
// from its file_list.txt, directories only when empty, links themselves and never their targets;
// and before any install touches the version it replaces, the preserved paths of an app flagged
// PRESERVE_CONF saved.
#pragma once

#include <string>

#include "kivo_conffiles.h"
#include "kivo_package.h"
#include "kivo_task.h"

/// Saves the preserve paths of the installed version that TASK (an install whose download is done)
/// replaces, whether it is to be removed first or unpacked over (NOPRUNE), when the app is flagged
/// PRESERVE_CONF; LOCK and SUB_LOCK as below. 0 (also when there is nothing to save), or -2 with
/// error_msg "Cannot preserve PATH: REASON" when a path cannot be copied: nothing of the installed
/// version has been touched then. Task processor thread.
[[nodiscard]] int kivo_execute_preserve(kivo_task *task, bool lock, bool sub_lock);
/// The REMOVING step for TASK (the app's installed package); LOCK and SUB_LOCK take the package
/// list and the app's sub-list here. 0, -1 (retried), -2 (error_msg set). No task gives -1.
/// Task processor thread.
int kivo_execute_remove(kivo_task *task, bool lock, bool sub_lock);
/// Removes the files PACKAGE's file_list.txt names, last line first. 0, or -1 when the list
/// cannot be read; a list that is not there is a WARN, and the version is taken to have no files
/// (0). A path that cannot be removed is reported and does not change the result. A
/// line with a ".." component or a control character, a line cut by the list's line limit and a
/// path that leads through a link out of the installation path are skipped with an ERROR:
/// removal never leaves the installation path. The conffiles of a deb or ipk are treated as
/// CONFFILES says (kivo_conffiles).
int remove_files(const kivo_package *package,
                 kivo_conffile_removal conffiles = kivo_conffile_removal::keep_changed);
/// Free callback of the removal list.
void file_list_free_func(std::string *element);
