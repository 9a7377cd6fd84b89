// What the task processor remembers of each pending task's attempts across stops and crashes, in
// a file of its own beside tasks.json ("task_attempts.json", written crash-safely; tasks.json
// keeps its format): the step it last started and how many times in a row, so that a step that
// never ends (a script that stops the daemon) cannot hold the node in a loop; and since when its
// download has been failing and why, so that retries end. A missing or unusable file is an empty
// record. Task processor thread only.
#pragma once

#include <cstdint>
#include <string>

/// Times in a row the same step may be started without ending before the task ends as ERROR.
inline constexpr int32_t KIVO_TASK_STEP_STARTS_MAX = 3;
/// Name of the file in the configuration directory.
inline constexpr const char *KIVO_TASK_ATTEMPT_FILE = "task_attempts.json";

/// Result of kivo_task_attempt_start when the note cannot be saved.
inline constexpr int32_t KIVO_TASK_ATTEMPT_UNSAVED = -1;

/// Notes that task ID starts its step STATUS and saves the note before returning. The number of
/// times that step had been started in a row before, without the task reaching another status:
/// 0 the first time; KIVO_TASK_STEP_STARTS_MAX means it was interrupted that often (the step is
/// then not noted again). KIVO_TASK_ATTEMPT_UNSAVED when the file cannot be written: nothing is
/// noted, and the step must not start.
[[nodiscard]] int32_t kivo_task_attempt_start(int32_t id, int32_t status);
/// Notes that task ID's step ended (done or failed, not interrupted): the next start of a step is
/// the first in a row. Kept in memory; the file follows at the next start.
void kivo_task_attempt_end(int32_t id);
/// Notes that task ID's download failed at NOW for REASON. Since when its download has been
/// failing (NOW at the first failure).
[[nodiscard]] int64_t kivo_task_attempt_download_failed(int32_t id, int64_t now,
                                                        const std::string &reason);
/// Forgets task ID's download failures (it downloaded).
void kivo_task_attempt_download_done(int32_t id);
/// Forgets task ID (it was finished).
void kivo_task_attempt_forget(int32_t id);
/// The path of the file ("" without an option record).
[[nodiscard]] std::string kivo_task_attempt_file();
/// Forgets what was read, so the next call reads the file again (tests, after a new config path).
void kivo_task_attempt_reload();
