// What the dialer's worker asks of the system: shell commands, interface queries, the clock,
// pauses and the log. The host implementation does it for real; tests and the benchmark put
// their own in its place where real minutes or a recorded command sequence are needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dialer_link.h"
#include "kivo_handle.h"

namespace kivo::multiple {

/// One link a probe round goes through: its interface and its own address.
struct probe_target {
  std::string name;
  std::string source;
};

/// What a probe round found for one link.
struct probe_answer {
  bool ok = false;     ///< some host answered within the timeout
  double rtt_ms = -1;  ///< round-trip time of the first answer, -1 without one
  int error = 0;       ///< errno when the probe could not be sent at all, else 0
};

/// The worker's view of the system. Single-threaded: only the worker process calls it.
class dialer_system {
 public:
  virtual ~dialer_system() = default;
  /// Runs a command line through the system shell and waits for it; its result is not examined.
  virtual void run(const std::string &command) = 0;
  /// Runs a command line through the system shell and returns the first line of its output
  /// (without the newline, at most 1023 characters; "" when there is none), after waiting for it.
  virtual std::string read_line(const std::string &command) = 0;
  /// link_fetch of the named interface.
  virtual int fetch(const std::string &name, link_info &rec) = 0;
  /// Wall-clock time in milliseconds since the epoch.
  virtual uint64_t now_ms() = 0;
  /// Sleeps for ms milliseconds.
  virtual void pause_ms(unsigned ms) = 0;
  /// Sends an ICMP echo to every host through every target at once and waits up to timeout_ms
  /// for the answers; answers gets one entry per target, in their order.
  virtual void probe(const std::vector<probe_target> &targets,
                     const std::vector<std::string> &hosts, unsigned timeout_ms,
                     std::vector<probe_answer> &answers) = 0;
  /// Writes one log line with the given text.
  virtual void log(const std::string &text) = 0;
  /// Writes one log line with the given text and level label ("WARN", "INFO") in place of the
  /// log's usual one; systems that keep no labels write the text alone.
  virtual void log_as(const char * /*level*/, const std::string &text) { log(text); }
  /// Flushes the log file.
  virtual void log_flush() = 0;
};

/// printf-style formatting into a std::string.
[[nodiscard]] std::string dialer_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/// The real system: /bin/sh, the kernel through the query socket, CLOCK_REALTIME, nanosleep and
/// the log of dialer_log_open.
class dialer_host_system : public dialer_system {
 public:
  /// Takes ownership of the query socket (may be invalid: every fetch then reports no interface).
  explicit dialer_host_system(unique_fd query_socket) : sock_(std::move(query_socket)) {}
  void run(const std::string &command) override;
  std::string read_line(const std::string &command) override;
  int fetch(const std::string &name, link_info &rec) override;
  uint64_t now_ms() override;
  void pause_ms(unsigned ms) override;
  void probe(const std::vector<probe_target> &targets, const std::vector<std::string> &hosts,
             unsigned timeout_ms, std::vector<probe_answer> &answers) override;
  void log(const std::string &text) override;
  void log_as(const char *level, const std::string &text) override;
  void log_flush() override;

 private:
  unique_fd sock_;
};

/// Opens PATH for writing, emptied, without following a link: when PATH is a symbolic link, a hard
/// link (a file with more than one name) or anything but a regular file, that entry is removed and
/// the file created afresh (REPLACED tells). Invalid on failure, errno set. The working directory
/// may be open to others, so nothing found there is written through.
[[nodiscard]] unique_fd dialer_create_fresh(const char *path, bool &replaced);

/// Opens (emptying, see dialer_create_fresh) the log file at path for this process and the workers
/// it forks; the supervisor calls it once the options are accepted, just before the first worker.
/// On failure writes "Open log file debug.log error!" on standard error and logs to standard error
/// only.
void dialer_log_open(const char *path);

/// The log line of dialer_create_fresh's replacement of PATH.
[[nodiscard]] std::string dialer_replaced_note(const char *path);

/// Writes one log line "<local time>.<microseconds> ERROR: <text>" to the log file (buffered) and,
/// in colour, to standard error.
void dialer_log_write(const std::string &text, const char *level = "ERROR");

/// Flushes the log file.
void dialer_log_flush();

/// Async-signal-safe (the SIGHUP handler's): the next dialer_log_write or dialer_log_flush writes
/// what is buffered and opens the log again by its name, appending, so that a log that logrotate
/// renamed is followed by a new file.
void dialer_log_request_reopen();

}  // namespace kivo::multiple
