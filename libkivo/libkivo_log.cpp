#include "libkivo_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "kivo_handle.h"

libkivo_log_state libkivo_log_info;

namespace {

std::mutex log_mutex;  // guards libkivo_log_info
std::atomic<time_t (*)()> log_clock{nullptr};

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
  kivo::unique_fd fd(::open(log.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd) {
    write_all(fd.get(), log.buffer, strnlen(log.buffer, static_cast<size_t>(fill)));
  }
  log.buffer[0] = '\0';
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && st.st_size > LIBKIVO_LOG_ROTATE_SIZE) {
    // rename(2) rather than a shell command: the path may hold any character.
    std::string rotated = std::string(log.path) + ".1";
    ::rename(log.path, rotated.c_str());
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

}  // namespace

void libkivo_log_init(int console, int threshold, const char *dir, const char *file) {
  std::lock_guard lk(log_mutex);
  auto &log = libkivo_log_info;
  log.console = console;
  if (dir) {
    snprintf(log.path, sizeof log.path, "%s/%s", dir, file ? file : "");
    mkdir_parents(log.path);
  }
  log.threshold = static_cast<unsigned>(threshold) < 6u ? threshold : KIVO_LOG_ERROR;
  log.last_flush = now_seconds();
  log.fill = 0;
  memset(log.buffer, 0, sizeof log.buffer);
}

void libkivo_log_init_just_for_debug() {
  std::lock_guard lk(log_mutex);
  libkivo_log_info.console = 1;
}

void libkivo_log_record() {
  std::lock_guard lk(log_mutex);
  flush_locked(now_seconds());
}

void libkivo_log_set_clock(time_t (*clock)()) { log_clock.store(clock); }

void libkivo_log_write(int level, const char *func, int line, const char *fmt, ...) {
  const char *name = level_name(level);
  bool console = false;
  {
    std::lock_guard lk(log_mutex);
    auto &log = libkivo_log_info;
    console = log.console != 0;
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
  if (console) {
    char when[32];
    format_time(now_seconds(), when);
    va_list ap;
    va_start(ap, fmt);
    // One line at a time: without the stream's lock, lines of several threads interleave.
    flockfile(stderr);
    fprintf(stderr, "\033[01;32m %s %s %d %s[%d]: \033[0m", when, func, line, name, level);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    size_t len = strlen(fmt);
    if (len == 0 || fmt[len - 1] != '\n') {
      fputc('\n', stderr);
    }
    funlockfile(stderr);
  }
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
