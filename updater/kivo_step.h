// What every step operation of task execution starts with: the package list's mutex, then the
// mutex of the task's app's package sub-list (released in the other order), the lookups of the
// task's package and app, and the way a step gives up for good.
//
// Step results: 0 done, -1 failed (the state machine retries or turns it into a script failure),
// -2 the task cannot go on (the step has set the task's error_msg). Task processor thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "kivo_package.h"
#include "kivo_task.h"

/// Limits of a step's downloads, in seconds: to connect, and for each request (a cut transfer
/// continues at the next attempt).
inline constexpr long KIVO_STEP_CONNECT_TIMEOUT = 50;
inline constexpr long KIVO_STEP_TOTAL_TIMEOUT = 300;

/// The step's locks; destroying it releases the sub-list first, then the package list.
struct kivo_step_locks {
  std::unique_lock<std::mutex> package;
  std::unique_lock<std::mutex> sub;
  kivo_package_sub_list *sub_list = nullptr;
};

/// Takes the package list mutex when LOCK is true.
void kivo_step_lock_package_list(bool lock, kivo_step_locks &locks);
/// Finds TASK's app's sub-list in the (held) package list and takes its mutex when SUB_LOCK is
/// true. False after ERROR "package not exist" with error_msg "Package not exist" when the app
/// has none.
[[nodiscard]] bool kivo_step_open_sub_list(kivo_task &task, bool sub_lock, kivo_step_locks &locks);
/// Both of the above.
[[nodiscard]] bool kivo_step_open(kivo_task &task, bool lock, bool sub_lock,
                                  kivo_step_locks &locks);
/// The package of TASK's target version in the open sub-list; none after ERROR
/// "package not exist" with error_msg "Package not exist".
[[nodiscard]] kivo_package *kivo_step_target_package(kivo_task &task, kivo_step_locks &locks);

/// kivo_step_open, then kivo_step_target_package: TASK's package of its target version with the
/// locks taken, or none (error_msg set, the step's result is -2).
[[nodiscard]] kivo_package *kivo_step_open_target(kivo_task &task, bool lock, bool sub_lock,
                                                  kivo_step_locks &locks);

/// What a step needs to know of a registered app, copied under the app list's mutex (taken
/// briefly here, innermost). PACKAGE stays valid while the package list is held.
struct kivo_step_app {
  bool registered = false;
  int32_t flags = 0;
  std::string version;  // the installed version
  kivo_package *package = nullptr;
};
[[nodiscard]] kivo_step_app kivo_step_find_app(const kivo_task &task);

/// Logs ERROR LOG, sets TASK's error_msg to MESSAGE and returns -2.
int kivo_step_fail(kivo_task &task, const char *log, const char *message);
/// Ends TASK because the archive entry NAME would reach outside where it is extracted: ERROR
/// "unsafe path in package: NAME", error_msg "Unsafe path in package: NAME" (control characters
/// shown as '?'); returns -2.
int kivo_step_unsafe(kivo_task &task, const std::string &name);

/// How much room a step asks for. install: the margins of a first write (the manifest's figures,
/// half again for the unpacking); restore: what a rollback writes back of the old version, its
/// data archive's own size.
enum class kivo_space_need { install, restore };
/// Whether the file system of WHERE has fewer than NEEDED bytes available to unprivileged users, 0
/// included: a full disk is short of any need. A file system that cannot be asked is not taken as
/// short ("statvfs" logged). Logs ERROR "%llu bytes needed at %s, %llu available" when short.
[[nodiscard]] bool kivo_step_space_short(const std::string &where, uint64_t needed);
/// Whether the archive library can be loaded. When it cannot (a fault of the node, not of the
/// package), logs ERROR "the archive library cannot be loaded: REASON" with the loader's text, sets
/// REASON (when given) to that text and returns false: the step then fails with -1 and is retried.
[[nodiscard]] bool kivo_step_archives_usable(std::string *reason = nullptr);
/// A path of PACKAGE formed by one of the kivo_package_get_* getters (2048-byte paths).
[[nodiscard]] std::string kivo_step_path(void (*getter)(const kivo_package *, char *, size_t),
                                         const kivo_package *package);
