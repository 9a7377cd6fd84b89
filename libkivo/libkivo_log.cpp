#include "libkivo_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "kivo_handle.h"

libkivo_log_state libkivo_log_info;

namespace {

std::mutex log_mutex;  // guards libkivo_log_info and log_journal
std::atomic<time_t (*)()> log_clock{nullptr};
// Standard error is the journal and the console is off: WARN and ERROR lines go there too.
bool log_journal = false;

// The flusher thread and its stop request, guarded by flusher_mutex.
std::mutex flusher_mutex;
std::condition_variable flusher_wake;
bool flusher_stop = false;
std::thread flusher;  // started and joined on the main thread

// Puts errno back as it was when the scope began.
struct errno_keeper {
  const int saved = errno;
  errno_keeper() = default;
  errno_keeper(const errno_keeper &) = delete;
  errno_keeper &operator=(const errno_keeper &) = delete;
  ~errno_keeper() { errno = saved; }
};

time_t now_seconds() {
  auto *clock = log_clock.load(std::memory_order_relaxed);
  return clock ? clock() : time(nullptr);
}

const char *level_name(int level) {
  switch (level) {
    case KIVO_LOG_DEBUG:
      return "DEBUG";
    case KIVO_LOG_INFO:
      return "INFO";
    case KIVO_LOG_WARN:
      return "WARN";
    case KIVO_LOG_ERROR:
      return "ERROR";
    default:
      return "";
  }
}

void format_time(time_t t, char (&out)[32]) {
  struct tm tm_buf {};
  localtime_r(&t, &tm_buf);
  if (strftime(out, sizeof out, "%F %T", &tm_buf) == 0) {
    out[0] = '\0';
  }
}

void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Caller holds log_mutex.
void flush_locked(time_t now) {
  auto &log = libkivo_log_info;
  log.last_flush = now;
  int fill = log.fill;
  log.fill = 0;
  if (log.path[0] == '\0') {
    log.buffer[0] = '\0';
    return;
  }
  // The log may quote what a peer sent and what went wrong: readable by root and its group only.
  kivo::unique_fd fd(::open(log.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && (st.st_mode & 0137) != 0) {
    // Left by an older daemon with wider permissions.
    ::fchmod(fd.get(), st.st_mode & 0640);
  }
  if (fd) {
    write_all(fd.get(), log.buffer, strnlen(log.buffer, static_cast<size_t>(fill)));
  }
  log.buffer[0] = '\0';
  if (fd && ::fstat(fd.get(), &st) == 0 && st.st_size > LIBKIVO_LOG_ROTATE_SIZE) {
    // rename(2) rather than a shell command: the path may hold any character.
    std::string rotated = std::string(log.path) + ".1";
    // A file left in place is moved at the next flush.
    (void)::rename(log.path, rotated.c_str());
  }
}

void mkdir_parents(const char *path) {
  std::string dir(path);
  auto last = dir.rfind('/');
  if (last == std::string::npos) {
    return;
  }
  dir.resize(last);
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] == '/') {
      std::string prefix = dir.substr(0, i);
      if (::access(prefix.c_str(), F_OK) != 0) {
        ::mkdir(prefix.c_str(), 0775);
      }
    }
  }
  if (!dir.empty() && ::access(dir.c_str(), F_OK) != 0) {
    ::mkdir(dir.c_str(), 0775);
  }
}

// The flusher's loop: once a second, buffered text at least LIBKIVO_LOG_IDLE_FLUSH_SECONDS past
// the last flush is written, so that no line waits for the next one to be flushed.
void flusher_loop() {
  std::unique_lock lk(flusher_mutex);
  while (!flusher_wake.wait_for(lk, std::chrono::seconds(1), [] { return flusher_stop; })) {
    lk.unlock();
    {
      std::lock_guard log_lk(log_mutex);
      const time_t now = now_seconds();
      if (libkivo_log_info.fill > 0 &&
          libkivo_log_info.last_flush + LIBKIVO_LOG_IDLE_FLUSH_SECONDS <= now) {
        flush_locked(now);
      }
    }
    lk.lock();
  }
}

// PREFIX, then FMT with AP, and a newline when FMT has none, as one line on standard error: without
// the stream's lock, lines of several threads interleave.
__attribute__((format(printf, 2, 0))) void stderr_line(const char *prefix, const char *fmt,
                                                       va_list ap) {
  flockfile(stderr);
  (void)fputs(prefix, stderr);
  (void)vfprintf(stderr, fmt, ap);
  const size_t len = strlen(fmt);
  if (len == 0 || fmt[len - 1] != '\n') {
    (void)fputc('\n', stderr);
  }
  (void)fflush(stderr);
  funlockfile(stderr);
}

}  // namespace

bool libkivo_log_stderr_is_journal() {
  const char *stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) {
    return false;
  }
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  struct stat st {};
  return sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && ::fstat(STDERR_FILENO, &st) == 0 &&
         static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

void libkivo_log_flusher_start() {
  std::lock_guard lk(flusher_mutex);
  if (flusher.joinable()) {
    return;
  }
  flusher_stop = false;
  flusher = std::thread(flusher_loop);
  // An exit() on any path must not destroy a running thread.
  static const bool registered = atexit(libkivo_log_flusher_stop) == 0;
  (void)registered;
}

void libkivo_log_flusher_stop() {
  {
    std::lock_guard lk(flusher_mutex);
    if (!flusher.joinable()) {
      return;
    }
    flusher_stop = true;
  }
  flusher_wake.notify_all();
  flusher.join();
}

void libkivo_log_init(int console, int threshold, const char *dir, const char *file) {
  std::lock_guard lk(log_mutex);
  auto &log = libkivo_log_info;
  log.console = console;
  if (dir) {
    (void)snprintf(log.path, sizeof log.path, "%s/%s", dir, file ? file : "");
    mkdir_parents(log.path);
  } else {
    log.path[0] = '\0';
  }
  log.threshold = static_cast<unsigned>(threshold) < 6u ? threshold : KIVO_LOG_ERROR;
  log.last_flush = now_seconds();
  log.fill = 0;
  memset(log.buffer, 0, sizeof log.buffer);
  log_journal = console == 0 && libkivo_log_stderr_is_journal();
}

void libkivo_log_init_just_for_debug() {
  std::lock_guard lk(log_mutex);
  libkivo_log_info.console = 1;
}

void libkivo_log_record() {
  const errno_keeper keep;
  std::lock_guard lk(log_mutex);
  flush_locked(now_seconds());
}

void libkivo_log_set_clock(time_t (*clock)()) { log_clock.store(clock); }

void libkivo_log_write(int level, const char *func, int line, const char *fmt, ...) {
  // A caller may read errno after its line (a reason logged, then returned): the file writes,
  // the flush and the console leave it as it was.
  const errno_keeper keep;
  const char *name = level_name(level);
  bool console = false;
  bool journal = false;
  bool plain = false;
  {
    std::lock_guard lk(log_mutex);
    auto &log = libkivo_log_info;
    console = log.console != 0;
    journal = log_journal && level >= KIVO_LOG_WARN;
    plain = !console && log.path[0] == '\0' && level >= KIVO_LOG_WARN;
    if (log.threshold <= level) {
      time_t now = now_seconds();
      char when[32];
      format_time(now, when);
      // The buffer always has room: a flush follows any message that leaves it past 61440.
      size_t room = sizeof log.buffer - static_cast<size_t>(log.fill);
      char *at = log.buffer + log.fill;
      int n = snprintf(at, room, "%s %s %d %s[%d]: ", when, func, line, name, level);
      size_t used = n < 0 ? 0 : std::min(static_cast<size_t>(n), room - 1);
      if (used < room - 1) {
        va_list ap;
        va_start(ap, fmt);
        int m = vsnprintf(at + used, room - used, fmt, ap);
        va_end(ap);
        used += m < 0 ? 0 : std::min(static_cast<size_t>(m), room - 1 - used);
      }
      if (used < room - 1 && (used == 0 || at[used - 1] != '\n')) {
        at[used++] = '\n';
        at[used] = '\0';
      }
      log.fill += static_cast<int>(used);
      if (log.last_flush + LIBKIVO_LOG_FLUSH_SECONDS < now || log.fill > LIBKIVO_LOG_FLUSH_FILL) {
        flush_locked(now);
      }
    }
  }
  if (plain) {
    va_list ap;
    va_start(ap, fmt);
    stderr_line("", fmt, ap);
    va_end(ap);
  }
  if (journal) {
    // The journal keeps the time; "<N>" gives the line its priority (4 warning, 3 error).
    char prefix[160];
    (void)snprintf(prefix, sizeof prefix, "<%d>%s %d %s[%d]: ", level >= KIVO_LOG_ERROR ? 3 : 4,
                   func, line, name, level);
    va_list ap;
    va_start(ap, fmt);
    stderr_line(prefix, fmt, ap);
    va_end(ap);
  }
  if (console) {
    char when[32];
    format_time(now_seconds(), when);
    char prefix[192];
    (void)snprintf(prefix, sizeof prefix, "\033[01;32m %s %s %d %s[%d]: \033[0m", when, func, line,
                   name, level);
    va_list ap;
    va_start(ap, fmt);
    stderr_line(prefix, fmt, ap);
    va_end(ap);
  }
}

void libkivo_log_errno(int level, const char *func, int line, const char *what) {
  const errno_keeper keep;
  char text[256];
  // The GNU strerror_r: the text may be static rather than in TEXT.
  const char *reason = strerror_r(keep.saved, text, sizeof text);
  libkivo_log_write(level, func, line, "%s: %s", what != nullptr ? what : "", reason);
}

std::string libkivo_log_peer_text(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), LIBKIVO_LOG_PEER_TEXT_MAX) + 64);
  size_t used = 0;
  for (; used < text.size(); ++used) {
    const auto b = static_cast<unsigned char>(text[used]);
    char escaped[5] = {};
    if (b == '\n' || b == '\r' || b == '\t') {
      escaped[0] = '\\';
      escaped[1] = b == '\n' ? 'n' : b == '\r' ? 'r' : 't';
    } else if (b < 0x20 || b == 0x7f) {
      escaped[0] = '\\';
      escaped[1] = 'x';
      escaped[2] = digits[b >> 4];
      escaped[3] = digits[b & 0x0f];
    } else {
      escaped[0] = static_cast<char>(b);
    }
    const size_t length = strlen(escaped);
    // An escape is kept whole or not at all.
    if (out.size() + length > LIBKIVO_LOG_PEER_TEXT_MAX) {
      break;
    }
    out.append(escaped, length);
  }
  if (used < text.size()) {
    out += "... (cut, " + std::to_string(text.size()) + " bytes in all)";
  }
  return out;
}
