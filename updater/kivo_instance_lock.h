// One daemon per configuration directory: an exclusive lock on a file in that directory, held for
// the daemon's whole life, with the holder's pid written in it for the operator.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

/// Name of the lock file in the configuration directory.
inline constexpr const char *KIVO_INSTANCE_LOCK_FILE = "kivo_updater.lock";

/// Takes the exclusive lock on CONFIG_DIR/kivo_updater.lock (creating the directory, mode 0755,
/// and the file) and writes this process's pid into it. The descriptor stays open, close-on-exec,
/// until the process ends, so the lock goes with the process however it ends. 0 when taken; 1
/// when another process holds it (its pid in HOLDER, 0 when it has not written it yet); -1 when
/// the file cannot be opened or locked (errno set). Main thread, once, before anything else of
/// the configuration directory is touched.
[[nodiscard]] int kivo_instance_lock_take(const std::string &config_dir, pid_t &holder);

/// The pid of the process that holds the lock on CONFIG_DIR (0 when it has not written it yet),
/// or none when no process holds it or there is no lock file. Creates and changes nothing.
[[nodiscard]] std::optional<pid_t> kivo_instance_lock_holder(const std::string &config_dir);

/// A live daemon found on the command socket: its pid and the configuration directory whose lock
/// it holds ("" when that cannot be told).
struct kivo_socket_owner {
  pid_t pid = 0;
  std::string config_dir;
};

/// The configuration directory whose lock the process PID holds open ("" when that cannot be told:
/// no such process, no lock file open, /proc not readable).
[[nodiscard]] std::string kivo_instance_config_dir_of(pid_t pid);

/// The live daemon listening on the Unix-domain socket SOCKET_PATH, found by connecting to it and
/// closing at once (a daemon drops a connection that sends nothing, without a word), whatever its
/// configuration directory. None when nothing listens there (no file, a stale file, refused).
[[nodiscard]] std::optional<kivo_socket_owner> kivo_instance_socket_owner(const char *socket_path);
