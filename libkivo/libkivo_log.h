// Process-wide buffered log: lines are collected in a static buffer and appended to the log file in
// batches (past 61440 bytes, after 30 s, or by the flusher thread a few seconds after the last
// flush), optionally mirrored in colour to standard error. The file is opened for each batch only,
// so a renamed log is followed by a new file at the next flush.
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

enum libkivo_log_level : int {
  KIVO_LOG_DEBUG = 0,
  KIVO_LOG_INFO = 1,
  KIVO_LOG_WARN = 3,
  KIVO_LOG_ERROR = 4,
};

inline constexpr int LIBKIVO_LOG_PATH_SIZE = 256;
inline constexpr int LIBKIVO_LOG_BUFFER_SIZE = 81920;
inline constexpr int LIBKIVO_LOG_FLUSH_FILL = 61440;
inline constexpr int LIBKIVO_LOG_FLUSH_SECONDS = 30;
/// Seconds after the last flush past which the flusher thread writes buffered text.
inline constexpr int LIBKIVO_LOG_IDLE_FLUSH_SECONDS = 3;
inline constexpr long long LIBKIVO_LOG_ROTATE_SIZE = 524288000;  // 500 MiB

struct libkivo_log_state {
  int console = 0;
  char path[LIBKIVO_LOG_PATH_SIZE] = {};
  int threshold = 6;  // above every level: nothing is buffered before libkivo_log_init
  int64_t last_flush = 0;
  int fill = 0;
  char buffer[LIBKIVO_LOG_BUFFER_SIZE] = {};
};

/// The log state; guarded by the log's own mutex, read it only through the functions below.
extern libkivo_log_state libkivo_log_info;

/// Opens the log as DIR/FILE (cut to 255 characters), creating the directories on the way with
/// mode 0775; without DIR the log has no file again. A threshold of 6 or more (compared unsigned)
/// is taken as 4 (ERROR only). While the log has no file and the console is off, WARN and ERROR
/// texts go to standard error as they are (the client, the utility layer used alone, the first
/// steps of the start), so that no failure goes unseen.
void libkivo_log_init(int console, int threshold, const char *dir, const char *file);
/// Starts the flusher thread: once a second it flushes buffered text when the last flush is
/// LIBKIVO_LOG_IDLE_FLUSH_SECONDS or more ago, so every line reaches the file within about 4 s
/// however idle the program. Main thread; nothing when it runs already.
void libkivo_log_flusher_start();
/// Stops and joins the flusher thread (also run at exit); nothing when it does not run. Main
/// thread.
void libkivo_log_flusher_stop();
/// Whether standard error is the journal: JOURNAL_STREAM names its device and inode. When it is
/// and the console is off at libkivo_log_init, WARN and ERROR lines also go to standard error,
/// without colour and time, with a "<N>" priority prefix.
[[nodiscard]] bool libkivo_log_stderr_is_journal();
/// Turns the console mirror on, nothing else.
void libkivo_log_init_just_for_debug();
/// Flush: appends the buffered text to the file, then moves the file to "<path>.1" once it has
/// grown past 500 MiB. Also called directly as a forced flush. errno is kept.
void libkivo_log_record();
/// One message of LEVEL from FUNC at LINE. Never fails, never allocates. A newline is added when
/// the text does not end with one; errno is kept. Use the KLOG_* macros.
void libkivo_log_write(int level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/// perror through the log: "WHAT: <text of errno>" at LEVEL from FUNC at LINE; errno is kept.
/// Use KLOG_ERRNO.
void libkivo_log_errno(int level, const char *func, int line, const char *what);

/// Longest text of a peer (a server's reply or manifest) that one log line shows.
inline constexpr size_t LIBKIVO_LOG_PEER_TEXT_MAX = 4096;
/// TEXT that a peer sent, made fit for one log line: control characters escaped ("\n", "\r",
/// "\t", others as "\xNN"), so that it cannot start a line of its own or drive a terminal, and cut
/// after LIBKIVO_LOG_PEER_TEXT_MAX characters with the full size noted. Allocates: call it outside
/// any lock the log takes, and log the result with "%s".
[[nodiscard]] std::string libkivo_log_peer_text(std::string_view text);

/// Test seam: the clock the log reads (seconds since the epoch); nullptr restores time(nullptr).
void libkivo_log_set_clock(time_t (*clock)());

/// KLOG_AT / KLOG_ERRNO_AT log as KIVO_LOG / KLOG_ERRNO from FUNC: in a lambda, where __func__ is
/// "operator()", pass `caller` taken before it as `const char *const caller = __func__;`.
#define KLOG_AT(func, level, ...) ::libkivo_log_write((level), (func), __LINE__, __VA_ARGS__)
#define KLOG_ERRNO_AT(func, level, what) ::libkivo_log_errno((level), (func), __LINE__, (what))
#define KIVO_LOG(level, ...) KLOG_AT(__func__, (level), __VA_ARGS__)
#define KLOG_DEBUG(...) KIVO_LOG(KIVO_LOG_DEBUG, __VA_ARGS__)
#define KLOG_INFO(...) KIVO_LOG(KIVO_LOG_INFO, __VA_ARGS__)
#define KLOG_WARN(...) KIVO_LOG(KIVO_LOG_WARN, __VA_ARGS__)
#define KLOG_ERROR(...) KIVO_LOG(KIVO_LOG_ERROR, __VA_ARGS__)
#define KLOG_ERRNO(level, what) KLOG_ERRNO_AT(__func__, (level), (what))
