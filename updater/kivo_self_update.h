// The self-update trial: an install of the main app (the updater itself) must be confirmed by the
// new version's first accepted update check, or the old version comes back.
//
// Before such an install touches anything, a copy of the running version's files (the program and
// the file list of its package) is kept under CONFIG/self_update/kept with a digest of each file.
// After the install, and before the restart, the trial record CONFIG/self_update.json is written
// (old and new version, the task, the deadline) and the way back is armed with the service
// manager: a transient timer (systemd-run) and a drop-in of the daemon's unit
// (ExecStartPre) both run the restore program, the kept copy of the old program with the word
// "self-update-restore". The restore puts the old files back when the deadline passes unconfirmed
// or the new version has exited three times, and restarts the service; nothing of it belongs to
// the new version. systemctl and systemd-run are found on the daemon's PATH.
#pragma once

#include <cstdint>
#include <string>

#include "kivo_json.h"

struct kivo_task;

/// The command word that runs the restore program (kivo_self_update_restore_main).
inline constexpr const char *KIVO_SELF_UPDATE_RESTORE_WORD = "self-update-restore";
/// The trial record in the configuration directory.
inline constexpr const char *KIVO_SELF_UPDATE_FILE = "self_update.json";
/// Exits of the new version before confirmation that bring the old one back.
inline constexpr int KIVO_SELF_UPDATE_EXITS_MAX = 3;

/// What the task processor does with a pending task (kivo_self_update_task).
enum class kivo_self_update_turn {
  none,   // no trial concerns the task: its step runs as usual
  wait,   // a trial is on: the task stays pending as it is
  ended,  // the task's trial has ended: its status (INSTALLED or ERROR) and error_msg are set
};

/// At start, before the first update check (main thread): when a trial is on, this process is
/// its candidate (the new version) and the deadline timer is armed again for the time left (or
/// the restore started now when it has passed, or when a rollback was left unfinished).
void kivo_self_update_start();

/// Whether this process is the new version of a trial still to be confirmed (its first update
/// check is then not put off). Any thread.
[[nodiscard]] bool kivo_self_update_candidate();

/// Keeps the way back before an install of the main app touches anything: a verified copy of the
/// running version's files. 0 (also when the task is not a main-app install or the copy exists
/// already), or -2 after an ERROR with the task's error_msg set. Task-processor thread.
[[nodiscard]] int kivo_self_update_keep(kivo_task &task);

/// TASK (a main-app install) has just reached INSTALLED: starts its trial. True when the trial
/// is on: the task keeps its previous status, stays pending, and the caller saves tasks.json and
/// restarts the service. False when the task is to finish now: its status was set (ERROR when
/// the way back could not be armed; the old files are then back in place) or left INSTALLED
/// (no copy was kept: nothing could come back, the install finishes as before).
/// Task-processor thread, both task-list mutexes held.
[[nodiscard]] bool kivo_self_update_begin(kivo_task &task);

/// The trial's say on the pending TASK. Task-processor thread, both task-list mutexes held.
[[nodiscard]] kivo_self_update_turn kivo_self_update_task(kivo_task &task);

/// The task of an ended trial has been finished and saved: the record goes.
void kivo_self_update_forget();

/// The outcome of one update check: accepted (HTTP 200 and a reply that parsed) confirms a trial
/// whose candidate this process is; a failure is noted as the trial's last failure. Any thread.
void kivo_self_update_check_done(bool accepted, const std::string &failure);

/// For the status command: the trial record of CONFIG_DIR as an object ("state", "old_version",
/// "new_version", "task_id", "deadline", "last_failure", "reason"), or none without a record.
[[nodiscard]] json_ptr kivo_self_update_status(const std::string &config_dir);
/// One line (no newline) on TRIAL, as kivo_self_update_status makes it, NOW giving the time left.
[[nodiscard]] std::string kivo_self_update_status_line(const json_t *trial, int64_t now);

/// The restore program: ARGV[1] is "self-update-restore", then "--config_path DIR" and a mode:
/// "deadline TRIAL" (the timer), "start" (before every start of the service), "rollback" or
/// "confirm" (an operator forcing either side). The exit status.
int kivo_self_update_restore_main(int argc, char **argv);
