#include "kivo_execute_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kivo_common.h"
#include "kivo_file.h"
#include "kivo_option.h"
#include "kivo_package_archive.h"
#include "kivo_process.h"
#include "kivo_step.h"
#include "kivo_system_packages.h"
#include "kivo_task_system.h"
#include "kivo_triggers.h"
#include "kivo_verify.h"
#include "libkivo_log.h"

namespace {

// Whether PACKAGE is a deb or an ipk, whose scripts are called as dpkg calls them.
bool has_maintainer_scripts(const kivo_package *package) {
  return package != nullptr && (package->package_type == KIVO_PACKAGE_TYPE_DEB ||
                                package->package_type == KIVO_PACKAGE_TYPE_IPK);
}

// Script file names, by package type (kpkg, deb, ipk) and hook.
constexpr const char *script_names[3][4] = {
    {"pre_unpack.sh", "post_unpack.sh", "pre_remove.sh", "post_remove.sh"},
    {"preinst", "postinst", "prerm", "postrm"},
    {"preinst", "postinst", "prerm", "postrm"},
};

// Extracts the control archive again (and before it, when needed, the package file) so that a
// deleted control directory does not skip the script. 0 when SCRIPT is there afterwards, 1 when
// the hook is to be skipped.
int recover_script(kivo_package *package, const std::string &script) {
  KLOG_INFO("control script not exist, trying to unpack control.tar");
  if (unpack_control_file(package) == 0) {
    KLOG_INFO("Unpack control.tar success");
  } else {
    KLOG_INFO("Failed to unpack control.tar, trying to unpack package file");
    if (unpack_package_file(package) != 0) {
      KLOG_ERROR("Failed to unpack package file, skippping control script");
      return 1;
    }
    KLOG_INFO("Unpack package file success");
    if (unpack_control_file(package) != 0) {
      KLOG_ERROR("Failed to unpack control.tar, skippping control script");
      return 1;
    }
    KLOG_INFO("Unpack control.tar success");
  }
  if (!kivo_path_exists(script, true)) {
    KLOG_INFO("control script not exist, skippping control script");
    return 1;
  }
  return 0;
}

// The value of FIELD in the control file of the package in DIR, or "".
std::string control_field(const std::string &dir, std::string_view field) {
  return kivo_control_get(kivo_control_read(dir + "/control/control"), field);
}

// The package name dpkg knows a deb or ipk by: its control file's Package field, else the app's.
std::string maintainer_package(const kivo_package &package) {
  const std::string name =
      control_field(kivo_step_path(kivo_package_get_path, &package), "Package");
  const bool usable = !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
                      !kivo_has_control(name);
  return usable ? name : package.app_name;
}

// FROM put at TO (a hard link, else a copy of mode 0755); false after an ERROR.
bool place_at(const std::string &from, const std::string &to) {
  unlink(to.c_str());
  if (link(from.c_str(), to.c_str()) != 0 &&
      (copy_file(from.c_str(), to.c_str()) != 0 || chmod(to.c_str(), 0755) != 0)) {
    KLOG_ERROR("cannot put %s at %s", from.c_str(), to.c_str());
    return false;
  }
  return true;
}

// SCRIPT (in the control directory) under dpkg's name for it, PKG.NAME, in the version directory
// beside that directory: debconf and other helpers take the package's name from it. debconf's
// frontend also loads PKG.templates and runs PKG.config from beside the script, as dpkg keeps them
// in its info directory: they go there too. "" when the script cannot be put there.
std::string dpkg_named(const kivo_package &package, const std::string &script, const char *name) {
  const std::string dir = kivo_step_path(kivo_package_get_path, &package);
  const std::string base = dir + "/" + maintainer_package(package) + ".";
  for (const char *companion : {"config", "templates"}) {
    const std::string from = dir + "/control/" + companion;
    if (kivo_path_exists(from, true)) {
      place_at(from, base + companion);
    }
  }
  const std::string named = base + name;
  return place_at(script, named) ? named : "";
}

// The environment of a script of PACKAGE named NAME: the seven package variables, and for deb and
// ipk what dpkg gives a maintainer script.
std::vector<std::string> script_environment(const kivo_package &package, const std::string &name) {
  const std::string dir = kivo_step_path(kivo_package_get_path, &package);
  std::vector<std::string> env = {
      "APP_NAME=" + package.app_name,
      "VERSION=" + package.version,
      "INSTALLATION_PATH=" + package.installation_path.value_or(""),
      "PACKAGE_FILE=" + dir + "/" + package.filename.value_or(""),
      "DATA_FILE=" + dir + "/data.tar",
      "PACKAGE_CONF=" + dir + "/kpkg_info.json",
      "ARCHITECTURE=" + package.architecture.value_or(""),
  };
  if (has_maintainer_scripts(&package)) {
    const std::string package_name = maintainer_package(package);
    std::string arch = package.architecture.value_or("");
    if (arch.empty()) {
      arch = control_field(dir, "Architecture");
    }
    env.push_back("DPKG_MAINTSCRIPT_PACKAGE=" + package_name);
    env.push_back("DPKG_MAINTSCRIPT_NAME=" + name);
    env.push_back("DPKG_MAINTSCRIPT_ARCH=" + arch);
    env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    // debconf's frontend asks nobody on a node nobody watches, unless the daemon was told else.
    const char *frontend = getenv("DEBIAN_FRONTEND");
    env.push_back(std::string("DEBIAN_FRONTEND=") +
                  (frontend != nullptr ? frontend : "noninteractive"));
    // The scripts run where the daemon runs, not chrooted into the root: as dpkg runs them with
    // --root and --force-script-chrootless, DPKG_ROOT names a root other than "/" that holds a
    // dpkg database, so update-alternatives and dpkg-maintscript-helper work inside it.
    const std::string root = kivo_system_root();
    const bool database = kivo_system_has_dpkg_database(root);
    env.push_back("DPKG_ROOT=" + (database && root != "/" ? root : std::string()));
    if (database) {
      env.push_back("DPKG_ADMINDIR=" + kivo_system_dpkg_admindir(root));
    }
  }
  return env;
}

// TASK's step locks taken (package list, then the app's sub-list) and its app; none without a
// task or a sub-list.
std::optional<kivo_step_app> open_task(kivo_task *task, kivo_step_locks &locks) {
  if (task == nullptr || !kivo_step_open(*task, true, true, locks)) {
    return std::nullopt;
  }
  return kivo_step_find_app(*task);
}

}  // namespace

std::vector<std::string> kivo_script_argv(int32_t package_type, int hook, const std::string &path,
                                          std::string_view action, const std::string &old_version,
                                          const std::string &new_version) {
  std::vector<std::string> argv = {path};
  if (package_type != KIVO_PACKAGE_TYPE_DEB && package_type != KIVO_PACKAGE_TYPE_IPK) {
    return argv;
  }
  argv.emplace_back(action);
  const bool unpack_hook = hook == KIVO_HOOK_PRE_UNPACK || hook == KIVO_HOOK_POST_UNPACK;
  if (action == KIVO_SCRIPT_CONFIGURE || action == KIVO_SCRIPT_TRIGGERED) {
    argv.push_back(old_version);
  } else if (action == KIVO_SCRIPT_UPGRADE) {
    // The new package's preinst is told both versions, the old package's scripts the new one.
    if (unpack_hook) {
      argv.push_back(old_version);
    }
    argv.push_back(new_version);
  } else if (action == KIVO_SCRIPT_ABORT_UPGRADE) {
    argv.push_back(unpack_hook ? new_version : old_version);
  }
  return argv;
}

int run_script(const std::vector<std::string> &argv, const kivo_package *package) {
  if (argv.empty() || package == nullptr) {
    return -1;
  }
  const std::string &script = argv[0];
  // dpkg's script name: the part after "PKG." of a maintainer script's file name.
  std::string name = script.substr(script.rfind('/') + 1);
  if (has_maintainer_scripts(package)) {
    name = name.substr(name.rfind('.') + 1);
  }
  const std::vector<std::string> env = script_environment(*package, name);
  // Printed here rather than in the child: between fork and exec only async-signal-safe calls.
  KLOG_INFO("Running script: %s", script.c_str());
  (void)fflush(stdout);
  const unsigned limit = kivo_option_info ? kivo_option_info->script_timeout : 0;
  const kivo_process_result r =
      kivo_process_run(argv, env, limit, kivo_task_stop_requested, 10, KIVO_SCRIPT_OUTPUT_TAIL);
  const bool ok = r.how == kivo_process_result::outcome::exited && r.value == 0;
  if (r.how != kivo_process_result::outcome::not_started) {
    const std::string shown = libkivo_log_peer_text(r.output);
    if (ok) {
      KLOG_INFO("output of control script %s: %s", script.c_str(), shown.c_str());
    } else {
      KLOG_ERROR("output of control script %s: %s", script.c_str(), shown.c_str());
    }
  }
  switch (r.how) {
    case kivo_process_result::outcome::exited:
      KLOG_INFO("command process exited with status %d", r.value);
      if (ok) {
        return 0;
      }
      break;
    case kivo_process_result::outcome::signaled:
      KLOG_ERROR("command process terminated by signal %d", r.value);
      break;
    case kivo_process_result::outcome::timed_out:
      KLOG_ERROR("control script timed out after %u s", limit);
      break;
    case kivo_process_result::outcome::cancelled:
      KLOG_ERROR("control script stopped: the daemon is stopping");
      break;
    case kivo_process_result::outcome::not_started:
      errno = r.value;
      KLOG_ERRNO(KIVO_LOG_ERROR, "execve failed");
      break;
    case kivo_process_result::outcome::lost:
      KLOG_ERROR("control script's exit status was lost: the process was reaped elsewhere");
      break;
  }
  KLOG_ERROR("control script execute failed");
  return -1;
}

// Chooses which package's script runs and with which action. Unpack hooks use the task's target
// package, removal hooks the installed one. A -2 from here means the hook could not be set up,
// while a script that fails gives -1.
int execute_control_script(int hook, kivo_task *task, bool lock, bool sub_lock) {
  if (task == nullptr) {
    return -1;
  }
  kivo_step_locks locks;
  if (!kivo_step_open(*task, lock, sub_lock, locks)) {
    return -2;
  }
  kivo_package *package = nullptr;
  const kivo_step_app app = kivo_step_find_app(*task);
  const std::string new_version = task->target_version.value_or("");
  std::string_view action;
  if (hook == KIVO_HOOK_PRE_UNPACK || hook == KIVO_HOOK_POST_UNPACK) {
    package = kivo_step_target_package(*task, locks);
    if (package == nullptr) {
      return -2;
    }
    // Until the task is finished a registered app still stands at its old version.
    if (hook == KIVO_HOOK_POST_UNPACK) {
      // The same action serves first installations and upgrades; the old version passed along,
      // empty for an unregistered app, tells them apart.
      action = KIVO_SCRIPT_CONFIGURE;
    } else {
      action = app.registered ? KIVO_SCRIPT_UPGRADE : KIVO_SCRIPT_INSTALL;
    }
  } else if (hook == KIVO_HOOK_PRE_REMOVE || hook == KIVO_HOOK_POST_REMOVE) {
    if (!app.registered) {
      return kivo_step_fail(*task, "app not exist", "App not exist");
    }
    package = app.package;
    if (package == nullptr) {
      return kivo_step_fail(*task, "package not exist", "Package not exist");
    }
    // An install task that reaches a removal hook is replacing the installed version, so that
    // version's scripts see an upgrade rather than a removal.
    action = task->action == KIVO_TASK_ACTION_INSTALL ? KIVO_SCRIPT_UPGRADE : KIVO_SCRIPT_REMOVE;
  } else {
    KLOG_ERROR("control script type error");
    return -2;
  }
  return kivo_run_control_script(*task, package, hook, action,
                                 app.registered ? app.version : std::string(), new_version);
}

int kivo_run_control_script(kivo_task &task, kivo_package *package, int hook,
                            std::string_view action, const std::string &old_version,
                            const std::string &new_version) {
  if (package == nullptr || hook < KIVO_HOOK_PRE_UNPACK || hook > KIVO_HOOK_POST_REMOVE) {
    KLOG_ERROR("control script type error");
    return -2;
  }
  const int32_t type = package->package_type;
  if (type < KIVO_PACKAGE_TYPE_KPKG || type > KIVO_PACKAGE_TYPE_IPK) {
    KLOG_ERROR("package type error, modified to kpkg");
    package->package_type = KIVO_PACKAGE_TYPE_KPKG;
    return -1;
  }
  const std::string script =
      kivo_step_path(kivo_package_get_path, package) + "/control/" + script_names[type][hook];
  if (!kivo_path_exists(script, true) && recover_script(package, script) != 0) {
    return 0;
  }
  if (access(script.c_str(), X_OK) != 0) {
    KLOG_INFO("control script not executable");
    if (chmod(script.c_str(), 0755) != 0) {
      KLOG_ERRNO(KIVO_LOG_ERROR, "chmod");
      task.error_msg = "Control script not executable";
      return -2;
    }
  }
  std::string run = script;
  if (type != KIVO_PACKAGE_TYPE_KPKG) {
    run = dpkg_named(*package, script, script_names[type][hook]);
    if (run.empty()) {
      KLOG_ERROR("control script execute failed");
      return -1;
    }
  }
  return run_script(kivo_script_argv(type, hook, run, action, old_version, new_version), package);
}

int kivo_execute_pre_unpacking(kivo_task *task, bool lock, bool sub_lock) {
  return execute_control_script(KIVO_HOOK_PRE_UNPACK, task, lock, sub_lock);
}

int kivo_execute_post_unpacking(kivo_task *task, bool lock, bool sub_lock) {
  return execute_control_script(KIVO_HOOK_POST_UNPACK, task, lock, sub_lock);
}

int kivo_execute_pre_removing(kivo_task *task, bool lock, bool sub_lock) {
  return execute_control_script(KIVO_HOOK_PRE_REMOVE, task, lock, sub_lock);
}

// The script comes from the package's own directory, not from the installation path, so the lookup
// does not depend on the files that the removing step deletes.
int kivo_execute_post_removing(kivo_task *task, bool lock, bool sub_lock) {
  return execute_control_script(KIVO_HOOK_POST_REMOVE, task, lock, sub_lock);
}

void kivo_unwind_failed_script(int hook, kivo_task *task) {
  kivo_step_locks locks;
  const std::optional<kivo_step_app> found = open_task(task, locks);
  if (!found) {
    return;
  }
  const kivo_step_app &app = *found;
  const std::string new_version = task->target_version.value_or("");
  kivo_package *package = nullptr;
  int unwinding = KIVO_HOOK_POST_REMOVE;
  std::string_view action;
  if (hook == KIVO_HOOK_PRE_REMOVE && task->action == KIVO_TASK_ACTION_UNINSTALL) {
    package = app.package;
    unwinding = KIVO_HOOK_POST_UNPACK;
    action = KIVO_SCRIPT_ABORT_REMOVE;
  } else if (hook == KIVO_HOOK_PRE_UNPACK && task->action == KIVO_TASK_ACTION_INSTALL) {
    package = kivo_step_target_package(*task, locks);
    action = app.registered ? KIVO_SCRIPT_ABORT_UPGRADE : KIVO_SCRIPT_ABORT_INSTALL;
  }
  if (!has_maintainer_scripts(package)) {
    return;
  }
  KLOG_INFO("task ID: %d, unwinding the failed script of %s with %s", task->id,
            package->app_name.c_str(), std::string(action).c_str());
  if (kivo_run_control_script(*task, package, unwinding, action,
                              app.registered ? app.version : std::string(), new_version) != 0) {
    KLOG_WARN("task ID: %d, %s of %s failed too", task->id, std::string(action).c_str(),
              package->app_name.c_str());
  }
}

void kivo_execute_triggers(kivo_task *task) {
  kivo_step_locks locks;
  const std::optional<kivo_step_app> found = open_task(task, locks);
  if (!found) {
    return;
  }
  const kivo_step_app &app = *found;
  kivo_package *package = app.package;
  std::vector<std::string> touched;
  if (task->action == KIVO_TASK_ACTION_INSTALL) {
    package = kivo_step_target_package(*task, locks);
    if (package == nullptr) {
      return;
    }
    // The install is complete: what it took from the apps it replaces is its own from now on (a
    // rollback before this point leaves those files to them).
    kivo_verify_take_replaced(*task, *package);
    // The old version's paths count too: an upgrade removed what the new one no longer ships.
    if (app.package != nullptr && app.package != package) {
      touched = kivo_triggers_package_paths(*app.package);
    }
  }
  if (!has_maintainer_scripts(package)) {
    return;
  }
  const std::vector<std::string> own = kivo_triggers_package_paths(*package);
  touched.insert(touched.end(), own.begin(), own.end());
  // dpkg knows nothing of the app: the triggers it is itself interested in are run here.
  if (const std::string names = kivo_triggers_own(*package, touched); !names.empty()) {
    KLOG_INFO("task ID: %d, triggers of %s: %s", task->id, package->app_name.c_str(),
              names.c_str());
    if (kivo_run_control_script(*task, package, KIVO_HOOK_POST_UNPACK, KIVO_SCRIPT_TRIGGERED, names,
                                std::string()) != 0) {
      KLOG_WARN("task ID: %d, postinst triggered of %s failed: the package stays installed",
                task->id, package->app_name.c_str());
    }
  }
  kivo_triggers_run(*package, touched);
}
