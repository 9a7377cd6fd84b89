// The four control-script hooks: the script of the right package for the hook and package type,
// extracted again when it is missing, made executable and run with an environment that describes
// the package, in its own session, bounded in time, its output read and logged. Scripts of deb and
// ipk packages get the arguments and DPKG_* variables dpkg gives maintainer scripts; kpkg scripts
// get no argument and the seven package variables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kivo_package.h"
#include "kivo_task.h"

/// Hook numbers.
inline constexpr int KIVO_HOOK_PRE_UNPACK = 0;
inline constexpr int KIVO_HOOK_POST_UNPACK = 1;
inline constexpr int KIVO_HOOK_PRE_REMOVE = 2;
inline constexpr int KIVO_HOOK_POST_REMOVE = 3;

/// Maintainer-script actions, as dpkg names them.
inline constexpr std::string_view KIVO_SCRIPT_INSTALL = "install";
inline constexpr std::string_view KIVO_SCRIPT_UPGRADE = "upgrade";
inline constexpr std::string_view KIVO_SCRIPT_CONFIGURE = "configure";
inline constexpr std::string_view KIVO_SCRIPT_REMOVE = "remove";
inline constexpr std::string_view KIVO_SCRIPT_ABORT_UPGRADE = "abort-upgrade";
inline constexpr std::string_view KIVO_SCRIPT_ABORT_INSTALL = "abort-install";
inline constexpr std::string_view KIVO_SCRIPT_ABORT_REMOVE = "abort-remove";
/// "postinst triggered NAMES": OLD_VERSION carries the space-separated trigger names.
inline constexpr std::string_view KIVO_SCRIPT_TRIGGERED = "triggered";

/// Last bytes of a script's output that go into the log.
inline constexpr size_t KIVO_SCRIPT_OUTPUT_TAIL = 4096;

/// The argument vector of PATH, the script of HOOK of a package of PACKAGE_TYPE, run for ACTION.
/// kpkg: PATH alone. deb and ipk, as dpkg calls maintainer scripts: "preinst install", "preinst
/// upgrade OLD NEW", "postinst configure OLD" (OLD "" on a first install: the argument is there,
/// empty), "postinst abort-upgrade NEW", "prerm upgrade NEW", "postrm upgrade NEW", "prerm remove",
/// "postrm remove", "postrm abort-install", "postrm abort-upgrade OLD". Other actions
/// ("postinst abort-remove") get no version argument.
[[nodiscard]] std::vector<std::string> kivo_script_argv(int32_t package_type, int hook,
                                                        const std::string &path,
                                                        std::string_view action,
                                                        const std::string &old_version,
                                                        const std::string &new_version);

/// Runs the script of HOOK of PACKAGE for ACTION (arguments by kivo_script_argv): extracted again
/// when missing (skipped, 0, when it cannot be had), made executable, run and waited for. A deb's
/// or ipk's script runs under dpkg's name for it, PKG.SCRIPT in the version directory (PKG the
/// control file's Package), with DEBIAN_FRONTEND=noninteractive unless the daemon's environment
/// sets it, and DPKG_ADMINDIR when the root holds a dpkg database. 0, -1
/// (failed or not started), -2 (TASK's error_msg set). The caller holds the package list and the
/// sub-list of PACKAGE's app. Task processor thread.
int kivo_run_control_script(kivo_task &task, kivo_package *package, int hook,
                            std::string_view action, const std::string &old_version,
                            const std::string &new_version);

/// The hook steps for TASK; LOCK and SUB_LOCK take the package list and the app's sub-list here.
/// 0 (script succeeded or there is none), -1 (failed, not retried), -2 (error_msg set). No task
/// gives -1. Task processor thread.
int kivo_execute_pre_unpacking(kivo_task *task, bool lock, bool sub_lock);
int kivo_execute_post_unpacking(kivo_task *task, bool lock, bool sub_lock);
int kivo_execute_pre_removing(kivo_task *task, bool lock, bool sub_lock);
int kivo_execute_post_removing(kivo_task *task, bool lock, bool sub_lock);
/// The common body of the hooks for HOOK.
int execute_control_script(int hook, kivo_task *task, bool lock, bool sub_lock);
/// Runs ARGV (ARGV[0] the script, of PACKAGE) and waits for it (at most the script time limit of
/// the options). Its standard output and error are read, and their last KIVO_SCRIPT_OUTPUT_TAIL
/// bytes logged with the script's path, at INFO when it succeeded, else at ERROR. 0 when it
/// exited with status 0, else -1.
int run_script(const std::vector<std::string> &argv, const kivo_package *package);

/// After the script of HOOK failed for TASK, unwinds as dpkg does for a deb or ipk: a failed
/// "prerm remove" is followed by "postinst abort-remove", a failed "preinst install" by "postrm
/// abort-install", a failed "preinst upgrade" by the new version's "postrm abort-upgrade OLD". A
/// failure of these is a WARN; the task ends as ERROR all the same. Takes the package list and
/// the app's sub-list. Task processor thread.
void kivo_unwind_failed_script(int hook, kivo_task *task);
/// After the last maintainer script of TASK (an install's postinst, an uninstall's postrm):
/// the triggers of its deb (kivo_triggers) for the paths it installed or removed. Takes the
/// package list and the app's sub-list. Task processor thread.
void kivo_execute_triggers(kivo_task *task);
