#include "dialer_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "dialer_track.h"

namespace kivo::multiple {

namespace {

using file_ptr = c_handle<FILE, fclose>;

// The log file, opened by the supervisor before it forks. Touched by one thread of one process
// at a time (the supervisor before its first fork, then each worker), so no mutex.
file_ptr g_log_file;
std::string g_log_path;                  // the log's name, for a reopen
volatile sig_atomic_t g_log_reopen = 0;  // set by the SIGHUP handler

// After a SIGHUP: writes what the old stream holds, then opens the log again by its name, appending
// (a file that logrotate moved aside is followed by a new one).
void reopen_if_asked() {
  if (g_log_reopen == 0 || g_log_path.empty()) {
    return;
  }
  g_log_reopen = 0;
  if (g_log_file) {
    (void)std::fflush(g_log_file.get());
  }
  unique_fd fd(
      open(g_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    return;  // the old stream stays
  }
  file_ptr reopened(fdopen(fd.get(), "a"));
  if (reopened) {
    (void)fd.release();
    g_log_file = std::move(reopened);
  }
}

}  // namespace

void dialer_log_request_reopen() { g_log_reopen = 1; }

std::string dialer_format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    (void)std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

void dialer_host_system::run(const std::string &command) {
  // The command's own status is not examined: the next cycle sees its effect in the kernel.
  if (std::system(command.c_str()) == -1) {
    return;
  }
}

std::string dialer_host_system::read_line(const std::string &command) {
  c_handle<FILE, pclose> pipe(popen(command.c_str(), "re"));
  if (!pipe) {
    return "";
  }
  char buf[1024] = {};
  if (std::fgets(buf, sizeof(buf), pipe.get()) == nullptr) {
    return "";
  }
  std::string line(buf);
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  return line;
}

int dialer_host_system::fetch(const std::string &name, link_info &rec) {
  return link_fetch(sock_.get(), name, rec);
}

uint64_t dialer_host_system::now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000U + static_cast<uint64_t>(ts.tv_nsec) / 1000000U;
}

void dialer_host_system::pause_ms(unsigned ms) {
  timespec left{static_cast<time_t>(ms / 1000U), static_cast<long>(ms % 1000U) * 1000000L};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

void dialer_host_system::probe(const std::vector<probe_target> &targets,
                               const std::vector<std::string> &hosts, unsigned timeout_ms,
                               std::vector<probe_answer> &answers) {
  dialer_probe_round(targets, hosts, timeout_ms, answers);
}

void dialer_host_system::log(const std::string &text) { dialer_log_write(text); }

void dialer_host_system::log_as(const char *level, const std::string &text) {
  dialer_log_write(text, level);
}

void dialer_host_system::log_flush() { dialer_log_flush(); }

unique_fd dialer_create_fresh(const char *path, bool &replaced) {
  replaced = false;
  // O_NONBLOCK: a planted FIFO must not hold the open.
  unique_fd fd(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat st {};
  if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    if (ftruncate(fd.get(), 0) != 0) {
      return {};
    }
    return fd;
  }
  const int open_errno = errno;
  fd.reset();
  if (unlink(path) != 0) {
    errno = open_errno;
    return {};
  }
  replaced = true;
  // Exclusive: whatever appears at the name meanwhile is not written through either.
  return unique_fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

std::string dialer_replaced_note(const char *path) {
  return dialer_format("%s was a link or not a plain file: removed and created afresh", path);
}

void dialer_log_open(const char *path) {
  g_log_path = path;
  bool replaced = false;
  unique_fd fd = dialer_create_fresh(path, replaced);
  if (fd) {
    g_log_file.reset(fdopen(fd.get(), "w"));
    if (g_log_file) {
      (void)fd.release();
    }
  }
  if (!g_log_file) {
    (void)std::fputs("Open log file debug.log error!", stderr);
    return;
  }
  if (replaced) {
    dialer_log_write(dialer_replaced_note(path));
  }
}

void dialer_log_write(const std::string &text, const char *level) {
  reopen_if_asked();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char when[64] = {};
  (void)std::strftime(when, sizeof(when), "%F %T", &local);
  char micros[32] = {};
  (void)std::snprintf(micros, sizeof(micros), "%06ld", static_cast<long>(tv.tv_usec));
  if (g_log_file) {
    (void)std::fprintf(g_log_file.get(), "%s.%s %s: %s\n", when, micros, level, text.c_str());
  }
  (void)std::fprintf(stderr, "\033[01;32m%s.%s \033[31m%s: \033[0m%s\n", when, micros, level,
                     text.c_str());
}

void dialer_log_flush() {
  reopen_if_asked();
  if (g_log_file) {
    (void)std::fflush(g_log_file.get());
  }
}

}  // namespace kivo::multiple
