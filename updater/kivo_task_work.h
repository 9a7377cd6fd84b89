// What a pending task has done to the node, kept as one record per unit of work in
// "task_work.json" in the configuration directory (written whole and crash-safe before each step
// it describes): the working step last started and how many times in a row, the failed attempts
// in a row with since when and why, the time of the next attempt, whether the app's preserved
// copies are this work's, and how far its rollback has come. The record belongs to the work, not
// to a task id: when a task is merged into a newer one the record is handed over whole and the
// newer task goes on from where the work stands. A node upgraded from the files that held this
// before (task_attempts.json, rollback.json, preserve/APP/owner.json) has them read into the
// records at the start and removed once the records are saved. Task processor thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_task.h"

/// Times in a row the same working step may be started without ending before it counts as
/// failed (the task's own steps and the rollback's alike).
inline constexpr int32_t KIVO_TASK_STEP_STARTS_MAX = 3;
/// Name of the file in the configuration directory.
inline constexpr const char *KIVO_TASK_WORK_FILE = "task_work.json";
/// Step numbers of the rollback's steps in kivo_task_work::step: this plus the rollback step.
inline constexpr int32_t KIVO_TASK_WORK_ROLLBACK_STEP = 100;

/// How far the undoing of a failed install has come.
struct kivo_task_work_rollback {
  std::string new_version;
  std::optional<std::string> old_version;  // none: a first install, cleaned up only
  std::string error_msg;                   // the failure's own text
  bool unpacked = false;                   // the new version's files may be on the node
  bool old_touched = false;                // the old version's files were (being) removed
  int32_t step = 0;                        // the next rollback step to do
  std::optional<std::string> failure;      // why the rollback failed; none while it has not
};

/// One unit of work: what its task has done to the node so far.
struct kivo_task_work {
  int32_t task_id = 0;              // the pending task that does the work now
  std::vector<int32_t> former_ids;  // ids it had before merges, until tasks.json drops them
  std::string app_name;
  int32_t step = 0;             // working step last started (a status, or a rollback step)
  int32_t starts = 0;           // times in a row it was started without ending
  int32_t failures = 0;         // failed attempts in a row
  int32_t failing_step = 0;     // the step that fails, while failures != 0
  int64_t failing_since = 0;    // time of the first of those failures; 0: none
  std::string reason;           // of the last failure
  int64_t next_attempt_ms = 0;  // not before then (milliseconds since the epoch); 0: now
  bool preserved = false;       // the app's preserved copies were saved by this work
  std::optional<kivo_task_work_rollback> rollback;
};

/// Reads the records, and the files of the older layout into them, unless done already: at the
/// task processor's start, once tasks.json is loaded (otherwise at the first use).
void kivo_task_work_load();
/// The work of the pending task ID; none when it has done nothing yet.
[[nodiscard]] kivo_task_work *kivo_task_work_find(int32_t id);
/// The work of the pending task ID of APP_NAME, created empty (not saved) when there is none.
[[nodiscard]] kivo_task_work &kivo_task_work_of(int32_t id, const std::string &app_name);
/// Writes every record. 0, or -1 after an ERROR naming the file (the old file stays whole).
int kivo_task_work_save();
/// Result of kivo_task_work_start when the note cannot be saved (nothing is counted then).
inline constexpr int32_t KIVO_TASK_WORK_UNSAVED = -1;
/// Notes that WORK starts STEP and saves the note before returning. The number of times that
/// step had been started in a row before without ending: 0 the first time;
/// KIVO_TASK_STEP_STARTS_MAX means it was interrupted that often (then not noted again);
/// KIVO_TASK_WORK_UNSAVED when the record cannot be written.
[[nodiscard]] int32_t kivo_task_work_start(kivo_task_work &work, int32_t step);
/// Path of the records' file ("" before the options are set).
[[nodiscard]] std::string kivo_task_work_file();
/// Notes that WORK's step ended (done or failed, not interrupted). Saved with the next change.
void kivo_task_work_end(kivo_task_work &work);
/// Hands the work of task FROM over to task TO (FROM was merged into TO) and saves it; nothing
/// when FROM has done nothing yet.
void kivo_task_work_hand_over(int32_t from, int32_t to);
/// Forgets the work of task ID (it was finished, or superseded before it touched the node).
void kivo_task_work_forget(int32_t id);
/// Forgets what was read, so the next call reads the file again (tests, as after a restart).
void kivo_task_work_reload();
