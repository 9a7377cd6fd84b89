#include "kivo_execute_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kivo_execute_unpack.h"
#include "kivo_file.h"
#include "kivo_option.h"
#include "kivo_process.h"
#include "kivo_step.h"
#include "kivo_task_system.h"
#include "libkivo_log.h"

namespace {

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
    KLOG_ERROR("control script not exist, skippping control script");
    return 1;
  }
  return 0;
}

}  // namespace

int run_script(const char *script, const kivo_package *package) {
  const std::string dir = kivo_step_path(kivo_package_get_path, package);
  const std::vector<std::string> env = {
      "APP_NAME=" + package->app_name,
      "VERSION=" + package->version,
      "INSTALLATION_PATH=" + package->installation_path.value_or(""),
      "PACKAGE_FILE=" + dir + "/" + package->filename.value_or(""),
      "DATA_FILE=" + dir + "/data.tar",
      "PACKAGE_CONF=" + dir + "/kpkg_info.json",
      "ARCHITECTURE=" + package->architecture.value_or(""),
  };
  // Printed here rather than in the child: between fork and exec only async-signal-safe calls.
  printf("Running script: %s\n", script);
  fflush(stdout);
  const unsigned limit = kivo_option_info ? kivo_option_info->script_timeout : 0;
  const kivo_process_result r = kivo_process_run({script}, env, limit, kivo_task_stop_requested);
  switch (r.how) {
    case kivo_process_result::outcome::exited:
      KLOG_INFO("command process exited with status %d", r.value);
      if (r.value == 0) {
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
      perror("execve failed");
      break;
    case kivo_process_result::outcome::lost:
      KLOG_ERROR("control script's exit status was lost: the process was reaped elsewhere");
      break;
  }
  KLOG_ERROR("control script execute failed");
  return -1;
}

int execute_control_script(int hook, kivo_task *task, bool lock, bool sub_lock) {
  if (task == nullptr) {
    return -1;
  }
  kivo_step_locks locks;
  if (!kivo_step_open(*task, lock, sub_lock, locks)) {
    return -2;
  }
  kivo_package *package = nullptr;
  if (hook == KIVO_HOOK_PRE_UNPACK || hook == KIVO_HOOK_POST_UNPACK) {
    package = kivo_step_target_package(*task, locks);
    if (package == nullptr) {
      return -2;
    }
  } else if (hook == KIVO_HOOK_PRE_REMOVE || hook == KIVO_HOOK_POST_REMOVE) {
    const kivo_step_app app = kivo_step_find_app(*task);
    if (!app.registered) {
      return kivo_step_fail(*task, "app not exist", "App not exist");
    }
    package = app.package;
    if (package == nullptr) {
      return kivo_step_fail(*task, "package not exist", "Package not exist");
    }
  } else {
    KLOG_ERROR("control script type error");
    return -2;
  }
  return kivo_execute_package_script(hook, task, package);
}

int kivo_execute_package_script(int hook, kivo_task *task, kivo_package *package) {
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
      perror("chmod");
      task->error_msg = "Control script not executable";
      return -2;
    }
  }
  return run_script(script.c_str(), package);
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

int kivo_execute_post_removing(kivo_task *task, bool lock, bool sub_lock) {
  return execute_control_script(KIVO_HOOK_POST_REMOVE, task, lock, sub_lock);
}
