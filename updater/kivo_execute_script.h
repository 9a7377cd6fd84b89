// The four control-script hooks: the script of the right package for the hook and package type,
// extracted again when it is missing, made executable and run with an environment that describes
// the package, in its own session, bounded in time.
#pragma once

#include "kivo_package.h"
#include "kivo_task.h"

/// Hook numbers.
inline constexpr int KIVO_HOOK_PRE_UNPACK = 0;
inline constexpr int KIVO_HOOK_POST_UNPACK = 1;
inline constexpr int KIVO_HOOK_PRE_REMOVE = 2;
inline constexpr int KIVO_HOOK_POST_REMOVE = 3;

/// The hook steps for TASK; LOCK and SUB_LOCK take the package list and the app's sub-list here.
/// 0 (script succeeded or there is none), -1 (failed, not retried), -2 (error_msg set). No task
/// gives -1. Task processor thread.
int kivo_execute_pre_unpacking(kivo_task *task, bool lock, bool sub_lock);
int kivo_execute_post_unpacking(kivo_task *task, bool lock, bool sub_lock);
int kivo_execute_pre_removing(kivo_task *task, bool lock, bool sub_lock);
int kivo_execute_post_removing(kivo_task *task, bool lock, bool sub_lock);
/// The common body of the hooks for HOOK.
int execute_control_script(int hook, kivo_task *task, bool lock, bool sub_lock);
/// Runs the script of HOOK of PACKAGE for TASK (extracting it again when it is missing), with the
/// package list and PACKAGE's sub-list held by the caller. 0, -1 or -2 as the hook steps.
int kivo_execute_package_script(int hook, kivo_task *task, kivo_package *package);
/// Runs SCRIPT of PACKAGE and waits for it (at most the script time limit of the options). 0
/// when it exited with status 0, else -1.
int run_script(const char *script, const kivo_package *package);
