#include "kivo_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "kivo_app.h"
#include "kivo_common.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_health.h"
#include "kivo_instance_lock.h"
#include "kivo_json.h"
#include "kivo_request.h"
#include "libkivo_log.h"

const char kivo_command_str[KIVO_COMMAND_COUNT][32] = {"update", "set-flag", "unset-flag",
                                                       "set-flags", "install"};

kivo_command_record kivo_command;  // client's main thread only

namespace {

/// Seconds a wait for a connection (and a read from one) lasts before the listener looks for a
/// stop request again; a stop request wakes a wait for a connection at once.
constexpr time_t COMMAND_RECV_TIMEOUT = 3;
/// Seconds the client waits for the daemon's answer: an "update" is answered once the check has
/// run, which its own time-outs bound well below this.
constexpr time_t COMMAND_ANSWER_TIMEOUT = 120;
/// Longest answer line the client reads.
constexpr size_t COMMAND_ANSWER_MAX = 1024;
/// The client's text when nothing listens on the socket.
constexpr const char *NO_DAEMON_TEXT = "no daemon is running (start kivo_updater.service)";
/// Depth beyond which a stale tree left at the socket directory's place is not descended into.
constexpr unsigned STALE_TREE_DEPTH = 32;
/// Random names tried for a directory moved aside before giving up (each taken with 2^-64 odds).
constexpr int STALE_NAME_ATTEMPTS = 16;

kivo::unique_fd command_listen_fd;  // the listening socket; listener thread only

sockaddr_un command_socket_address() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  (void)snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", KIVO_COMMAND_SOCKET_PATH);
  return addr;
}

int32_t command_type(const char *word) {
  for (int32_t i = 0; i < KIVO_COMMAND_COUNT; ++i) {
    if (word != nullptr && strcmp(word, kivo_command_str[i]) == 0) {
      return i;
    }
  }
  return -1;
}

bool is_utf8(const std::string &text) {
  return json_ptr(json_stringn(text.data(), text.size())) != nullptr;
}

// The flags value of "set-flags": the decimal value of an empty or all-digit argument, else the
// value of a flag name. A value with a bit outside the known flags counts as invalid.
int32_t flags_value(const std::string &text) {
  if (text.find_first_not_of("0123456789") != std::string::npos) {
    return app_flag_str_to_int(text.c_str());
  }
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return (ec == std::errc() || text.empty()) && (value & ~APP_FLAG_KNOWN) == 0 ? value
                                                                               : APP_FLAG_INVALID;
}

// The arguments each command word takes after it, by type, for its usage line.
constexpr const char *command_usage_args[KIVO_COMMAND_COUNT] = {"", " APP FLAG", " APP FLAG",
                                                                " APP FLAGS", " FILE|APP"};
// How many arguments each command word takes after it, by type.
constexpr size_t command_arg_count[KIVO_COMMAND_COUNT] = {0, 2, 2, 2, 1};

// Checks the arguments after the command WORD of TYPE and converts them into kivo_command. False
// after the reason has been written on standard error.
bool command_args_convert(int32_t type, const char *word, const std::vector<std::string> &args,
                          const char *program) {
  const size_t wanted = command_arg_count[type];
  if (args.size() > wanted) {
    (void)fprintf(stderr, "Too many parameters: %s\nUsage: %s %s%s\n", word, program, word,
                  command_usage_args[type]);
    return false;
  }
  if (type == KIVO_COMMAND_UPDATE) {
    return true;
  }
  if (args.size() < wanted) {
    (void)fprintf(stderr, "Insufficient parameter: %s\n", word);
    return false;
  }
  kivo_command.arg = args[0];
  switch (type) {
    case KIVO_COMMAND_SET_FLAG:
    case KIVO_COMMAND_UNSET_FLAG:
      kivo_command.value = app_flag_str_to_int(args[1].c_str());
      if (kivo_command.value == APP_FLAG_INVALID) {
        (void)fprintf(stderr, "Invalid flag: %s\n", args[1].c_str());
        return false;
      }
      break;
    case KIVO_COMMAND_SET_FLAGS:
      kivo_command.value = flags_value(args[1]);
      if (kivo_command.value == APP_FLAG_INVALID) {
        (void)fprintf(stderr, "Invalid flags: %s\n", args[1].c_str());
        return false;
      }
      break;
    default: {
      struct stat st {};
      if (stat(args[0].c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        (void)fprintf(stderr, "Not a package file: %s\n", args[0].c_str());
        return false;
      }
      kivo_command.value = S_ISREG(st.st_mode) ? 0 : 1;
      break;
    }
  }
  // A JSON message can only carry UTF-8 text; anything else would name another app.
  if (!is_utf8(args[0])) {
    (void)fprintf(stderr, "Invalid parameter: %s\n", args[0].c_str());
    return false;
  }
  return true;
}

// Connects to the daemon. The connected socket, or none after the reasons on standard error.
kivo::unique_fd command_connect() {
  kivo::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "socket failed");
  } else {
    const sockaddr_un addr = command_socket_address();
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0) {
      return fd;
    }
    if (errno == ENOENT || errno == ECONNREFUSED) {
      (void)fprintf(stderr, "%s\n", NO_DAEMON_TEXT);
      return kivo::unique_fd();
    }
    KLOG_ERRNO(KIVO_LOG_ERROR, "connect failed");
  }
  (void)fputs("send data to deamon failed\n", stderr);
  return kivo::unique_fd();
}

// Whether the app NAME is installed under the daemon at the other end of FD, as its apps.json
// says; true when that cannot be told, so that the daemon decides.
bool command_app_installed(int fd, const std::string &name) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) {
    return true;
  }
  const std::string dir = kivo_instance_config_dir_of(peer.pid);
  if (dir.empty()) {
    return true;
  }
  json_error_t error{};
  json_ptr root = kivo_json_load_file((dir + "/apps.json").c_str(), &error);
  if (!root) {
    return true;
  }
  const json_t *apps = json_object_get(root.get(), "apps");
  for (size_t i = 0; i < json_array_size(apps); ++i) {
    const char *app = json_string_value(json_object_get(json_array_get(apps, i), "name"));
    if (app != nullptr && name == app) {
      return true;
    }
  }
  return false;
}

// Writes MESSAGE with its NUL to FD. False after the reasons on standard error.
bool command_send(int fd, const kivo_dynamic_buffer *message) {
  const char *data = kivo_dynamic_buffer_data(message);
  size_t left = kivo_dynamic_buffer_size(message) + 1;
  while (left > 0) {
    // No SIGPIPE: a daemon that closes after its 255 bytes must not kill the client.
    ssize_t n = send(fd, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      KLOG_ERRNO(KIVO_LOG_ERROR, "send failed");
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (left != 0) {
    (void)fputs("send data to deamon failed\n", stderr);
  }
  return left == 0;
}

// The daemon's answer line on FD, without its newline: "" when the daemon closed without one (a
// daemon of before the answers), none when the wait failed (the reason on standard error).
std::optional<std::string> command_answer_read(int fd) {
  const timeval timeout{COMMAND_ANSWER_TIMEOUT, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "setsockopt failed");
    return std::nullopt;
  }
  std::string answer;
  char chunk[256];
  while (answer.find('\n') == std::string::npos && answer.size() < COMMAND_ANSWER_MAX) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      (void)fprintf(stderr, "no answer from the daemon within %lld s: its log says what it did\n",
                    static_cast<long long>(COMMAND_ANSWER_TIMEOUT));
      return std::nullopt;
    }
    if (n <= 0) {
      // A connection reset after the answer loses nothing read before it.
      break;
    }
    answer.append(chunk, static_cast<size_t>(n));
  }
  return answer.substr(0, answer.find('\n'));
}

// The confirmation, in green only on a terminal: a pipe or a file gets the plain text.
void command_confirm(const kivo_command_record &c) {
  const bool colour = isatty(STDOUT_FILENO) == 1;
  (void)fputs(colour ? "\033[1;32m" : "", stdout);
  switch (c.type) {
    case KIVO_COMMAND_UPDATE:
      printf("Check update start!");
      break;
    case KIVO_COMMAND_SET_FLAG:
      printf("Set flag: %s %s", c.arg.c_str(), app_flag_int_to_str(c.value));
      break;
    case KIVO_COMMAND_UNSET_FLAG:
      printf("Unset flag: %s %s", c.arg.c_str(), app_flag_int_to_str(c.value));
      break;
    case KIVO_COMMAND_SET_FLAGS:
      printf("Set flags: %s %d", c.arg.c_str(), c.value);
      break;
    default:
      printf("Install: %s", c.arg.c_str());
      break;
  }
  (void)fputs(colour ? "\033[0m\n" : "\n", stdout);
}

}  // namespace

bool kivo_command_is_valid(const char *word) { return command_type(word) >= 0; }

int kivo_command_payload_build(kivo_dynamic_buffer *buffer, const kivo_command_record &command) {
  if (kivo_dynamic_buffer_appendf(buffer, "{\"type\":%d", command.type) < 0) {
    return -1;
  }
  bool ok = true;
  switch (command.type) {
    case KIVO_COMMAND_SET_FLAG:
    case KIVO_COMMAND_UNSET_FLAG:
    case KIVO_COMMAND_SET_FLAGS:
      ok = kivo_dynamic_buffer_append(buffer, ",\"app_name\":") >= 0 &&
           kivo_json_append_string(buffer, command.arg) >= 0 &&
           kivo_dynamic_buffer_appendf(
               buffer, command.type == KIVO_COMMAND_SET_FLAGS ? ",\"flags\":%d" : ",\"flag\":%d",
               command.value) >= 0;
      break;
    case KIVO_COMMAND_INSTALL:
      ok = kivo_dynamic_buffer_append(buffer,
                                      command.value == 0 ? ",\"file\":" : ",\"app_name\":") >= 0 &&
           kivo_json_append_string(buffer, command.arg) >= 0;
      break;
    default:
      break;
  }
  return ok && kivo_dynamic_buffer_append(buffer, "}") >= 0 ? 0 : -1;
}

int kivo_command_parse(int argc, char **argv) {
  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "kivo_updater";
  const char *word = argc > 1 && argv[1] != nullptr ? argv[1] : "";
  kivo_command = kivo_command_record{};
  kivo_command.type = command_type(word);
  if (kivo_command.type < 0) {
    (void)fprintf(stderr, "Unknown command: %s\n", word);
  }
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) {
    args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  if (kivo_command.type < 0 || !command_args_convert(kivo_command.type, word, args, program)) {
    printf("%s %s error: invalid parameter\n", program, word);
    return -1;
  }
  kivo_dynamic_buffer_ptr message = kivo_dynamic_buffer_init(16);
  if (!message) {
    (void)fputs("buffer init failed\n", stderr);
  }
  if (!message || kivo_command_payload_build(message.get(), kivo_command) != 0) {
    (void)fputs("payload build failed\n", stderr);
    return -1;
  }
  kivo::unique_fd fd = command_connect();
  if (!fd) {
    return -1;
  }
  if (kivo_command.type == KIVO_COMMAND_INSTALL && kivo_command.value != 0 &&
      !command_app_installed(fd.get(), kivo_command.arg)) {
    (void)fprintf(stderr, "No package file and no installed app: %s\n", kivo_command.arg.c_str());
    printf("%s %s error: invalid parameter\n", program, word);
    return -1;
  }
  if (!command_send(fd.get(), message.get())) {
    return -1;
  }
  printf("Message sent: %s\n", kivo_dynamic_buffer_data(message.get()));
  (void)fflush(stdout);
  const std::optional<std::string> answer = command_answer_read(fd.get());
  if (!answer) {
    return -1;
  }
  if (*answer != "ok" && !answer->empty()) {
    (void)fprintf(stderr, "%s\n", kivo_shown(*answer).c_str());
    return -1;
  }
  command_confirm(kivo_command);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Daemon side

namespace {

// Logs the refusal FORMAT at ERROR from FUNC at LINE and keeps its text in REASON (when given)
// for the answer. -1.
__attribute__((format(printf, 4, 5))) int command_refuse(std::string *reason, const char *func,
                                                         int line, const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  (void)vsnprintf(text, sizeof text, format, args);
  va_end(args);
  libkivo_log_write(KIVO_LOG_ERROR, func, line, "%s", text);
  if (reason != nullptr) {
    *reason = text;
  }
  return -1;
}

#define COMMAND_REFUSE(...) command_refuse(reason, __func__, __LINE__, __VA_ARGS__)

// Changes the flags of the app NAME by CHANGE and saves apps.json, all under the app list's mutex.
int command_change_flags(const char *name, const std::function<int32_t(int32_t)> &change,
                         std::string *reason) {
  if (!kivo_app_list) {
    return COMMAND_REFUSE("app list is null");
  }
  std::lock_guard lk(kivo_app_list->mutex);
  kivo_app *app = kivo_app_find_by_name(name, false);
  if (app == nullptr) {
    return COMMAND_REFUSE("app not found: %s", name);
  }
  const int32_t old_flags = app->flags;
  app->flags = change(old_flags);
  KLOG_INFO("app %s flags changed by command: %d -> %d", name, old_flags, app->flags);
  if (kivo_set_app_config(false) != 0) {
    if (reason != nullptr) {
      *reason = "the flags are changed but apps.json cannot be saved (the log says why)";
    }
    return -1;
  }
  return 0;
}

// The integer member KEY of MESSAGE when it is one and fits a flag set.
std::optional<int32_t> int32_member(const json_t *message, const char *key) {
  const json_t *value = json_object_get(message, key);
  if (!json_is_integer(value)) {
    return std::nullopt;
  }
  json_int_t v = json_integer_value(value);
  if (v < INT32_MIN || v > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

}  // namespace

std::string kivo_command_answer(int result, const std::string &reason) {
  if (result == 0) {
    return "ok\n";
  }
  return "error: " + kivo_shown(reason.empty() ? "the command failed (the log says why)" : reason) +
         "\n";
}

int kivo_command_parse_deamon(const char *message, std::string *reason) {
  json_error_t error{};
  json_ptr root(json_loads(message, 0, &error));
  if (!root) {
    return COMMAND_REFUSE("json_loads failed: on line %d: %s", error.line, error.text);
  }
  const json_t *type = json_object_get(root.get(), "type");
  if (!json_is_integer(type)) {
    return COMMAND_REFUSE("type invalid");
  }
  const json_int_t t = json_integer_value(type);
  if (t < 0 || t >= KIVO_COMMAND_COUNT) {
    return COMMAND_REFUSE("command type invalid");
  }
  if (t == KIVO_COMMAND_UPDATE) {
    KLOG_INFO("************************** Check update start! **************************");
    const int checked = kivo_check_update_execute();
    KLOG_INFO("************************** Check update end! **************************");
    if (checked != 0 && reason != nullptr) {
      *reason = "update check failed: " + kivo_health_exchange_reason(kivo_health_exchange::check);
    }
    return checked == 0 ? 0 : -1;
  }
  if (t == KIVO_COMMAND_INSTALL) {
    const char *file = json_string_value(json_object_get(root.get(), "file"));
    if (file == nullptr) {
      return COMMAND_REFUSE("file invalid");
    }
    // Not an error of the node: the operator is told on the console.
    KLOG_INFO("install command for %s refused: local package files are not installed", file);
    if (reason != nullptr) {
      *reason = std::string("local package files are not installed: ") + file +
                ": queue the install on the management server";
    }
    return -1;
  }
  const char *name = json_string_value(json_object_get(root.get(), "app_name"));
  if (name == nullptr) {
    return COMMAND_REFUSE("app_name invalid");
  }
  if (t == KIVO_COMMAND_SET_FLAGS) {
    std::optional<int32_t> flags = int32_member(root.get(), "flags");
    if (!flags || (*flags & ~APP_FLAG_KNOWN) != 0) {
      return COMMAND_REFUSE("flags invalid");
    }
    return command_change_flags(
        name, [&](int32_t) { return *flags; }, reason);
  }
  const json_t *flag_member = json_object_get(root.get(), "flag");
  if (!json_is_integer(flag_member)) {
    return COMMAND_REFUSE("flag invalid");
  }
  // Only a single known flag is set or cleared; anything else is ignored.
  std::optional<int32_t> flag = int32_member(root.get(), "flag");
  if (!flag || strcmp(app_flag_int_to_str(*flag), "NOFLAG") == 0) {
    return 0;
  }
  if (t == KIVO_COMMAND_SET_FLAG) {
    return command_change_flags(
        name, [&](int32_t flags) { return flags | *flag; }, reason);
  }
  return command_change_flags(
      name, [&](int32_t flags) { return flags & ~*flag; }, reason);
}

namespace {

// Ends the daemon after a socket step that cannot fail in a sound system. _exit: the other threads
// are still running, so no static destructor may run under them.
[[noreturn]] void command_listen_fatal(const char *what) {
  const int saved = errno;
  KLOG_ERROR("%s: %s", what, strerror(saved));
  command_listen_fd.reset();
  libkivo_log_record();
  (void)fflush(nullptr);
  _exit(1);
}

// True when ST is a real directory that root alone may change.
bool socket_dir_trusted(const struct stat &st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Takes away what stands at the socket directory's place (described by ST). A directory is first
// moved aside, so the name is free at once whatever its owner keeps doing inside. Its new name is
// random: anyone can create names in /tmp, so a name they can foresee could be taken beforehand
// and keep the daemon from starting; a name that is taken all the same is replaced by another.
// 0 or -1.
int socket_dir_discard(const struct stat &st) {
  if (!S_ISDIR(st.st_mode)) {
    return unlink(KIVO_COMMAND_SOCKET_DIR);
  }
  for (int attempt = 0; attempt < STALE_NAME_ATTEMPTS; ++attempt) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return -1;
    }
    char aside[64];
    (void)snprintf(aside, sizeof(aside), "%s.stale.%016llx", KIVO_COMMAND_SOCKET_DIR,
                   static_cast<unsigned long long>(random));
    if (renameat2(AT_FDCWD, KIVO_COMMAND_SOCKET_DIR, AT_FDCWD, aside, RENAME_NOREPLACE) == 0) {
      (void)kivo_remove_tree_at(AT_FDCWD, aside, STALE_TREE_DEPTH);
      return 0;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  return -1;
}

// Makes the socket directory a directory of root's alone, mode 0755: a link, a file or a directory
// someone else could change is removed first. 0, or -1 with errno set.
int socket_dir_prepare() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st {};
    if (lstat(KIVO_COMMAND_SOCKET_DIR, &st) == 0) {
      if (socket_dir_trusted(st)) {
        return 0;
      }
      KLOG_WARN("%s is not a directory of root's alone (uid %u, mode %o), made afresh",
                KIVO_COMMAND_SOCKET_DIR, static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode));
      if (socket_dir_discard(st) != 0 && errno != ENOENT) {
        return -1;
      }
      continue;
    }
    if (errno != ENOENT) {
      return -1;
    }
    // A fresh directory is root's: in the sticky /tmp nobody else can move it away, so the mode
    // can be set by name (mkdir applies the umask).
    if (mkdir(KIVO_COMMAND_SOCKET_DIR, 0755) == 0) {
      if (chmod(KIVO_COMMAND_SOCKET_DIR, 0755) != 0) {
        return -1;
      }
    } else if (errno == ENOENT) {
      if (kivo_mkdir_recursive(KIVO_COMMAND_SOCKET_DIR, 0755) != 0) {
        return -1;
      }
    } else if (errno != EEXIST) {
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// The listener's wake-up: readable once command_listen_thread_wake has run, until the next start
// of the listener drains it. Made at first use; never closed.
int command_wake_fd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Waits up to the listener's time-out for FD (none: -1) to become readable or for a wake-up.
// True when FD is readable and no wake-up came.
bool command_wait_readable(int fd) {
  pollfd fds[2] = {{command_wake_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  const int n = poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(COMMAND_RECV_TIMEOUT * 1000));
  return n > 0 && fds[0].revents == 0 && fd >= 0 && fds[1].revents != 0;
}

// Gives the socket FD the receive time-out of the listener. False with errno set.
bool command_recv_timeout_set(int fd) {
  const timeval timeout{COMMAND_RECV_TIMEOUT, 0};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

// Writes ANSWER to the connection FD; a peer gone already loses it, and the daemon nothing.
void command_answer_send(int fd, const std::string &answer) {
  if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
    KLOG_DEBUG("command answer not delivered: %s", strerror(errno));
  }
}

// Reads and drops what is left of a message past its first KIVO_COMMAND_MESSAGE_MAX bytes, so
// that the answer is not lost to a reset of the connection at its close.
void command_drain(int fd) {
  char rest[512];
  for (size_t dropped = 0; dropped < 65536;) {
    const ssize_t n = recv(fd, rest, sizeof rest, MSG_DONTWAIT);
    if (n <= 0) {
      return;
    }
    dropped += static_cast<size_t>(n);
  }
}

// True when the peer of the connection FD runs as root; otherwise logs whom it drops.
bool command_peer_is_root(int fd) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    KLOG_ERROR("command connection dropped: peer credentials unavailable: %s", strerror(errno));
    return false;
  }
  if (cred.uid != 0) {
    KLOG_ERROR("command connection from uid %u (pid %d) dropped: only root may send commands",
               static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
    command_answer_send(fd, kivo_command_answer(-1, "only root may send commands"));
    return false;
  }
  return true;
}

}  // namespace

void command_listen_thread_init_callback(void * /*arg*/) {
  KLOG_DEBUG("command_listen_thread_init_callback");
  if (command_wake_fd() < 0) {
    command_listen_fatal("eventfd failed");
  }
  uint64_t wakes = 0;
  (void)!read(command_wake_fd(), &wakes, sizeof(wakes));  // those of an earlier stop
  kivo::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "socket failed");
    return;
  }
  if (socket_dir_prepare() != 0) {
    command_listen_fatal("mkdir failed");
  }
  if (unlink(KIVO_COMMAND_SOCKET_PATH) != 0 && errno != ENOENT) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "unlink failed");
  }
  const sockaddr_un addr = command_socket_address();
  if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
    command_listen_fatal("bind failed");
  }
  if (listen(fd.get(), 5) != 0) {
    command_listen_fatal("listen failed");
  }
  // Also bounds accept: the wait for a connection gives up after this time.
  if (!command_recv_timeout_set(fd.get())) {
    command_listen_fatal("setsockopt failed");
  }
  command_listen_fd = std::move(fd);
}

void command_listen_thread_loop_callback(void * /*arg*/) {
  struct stat st {};
  if (!command_listen_fd || lstat(KIVO_COMMAND_SOCKET_DIR, &st) != 0 || !socket_dir_trusted(st) ||
      lstat(KIVO_COMMAND_SOCKET_PATH, &st) != 0) {
    command_listen_fd.reset();
    command_listen_thread_init_callback(nullptr);
    if (!command_listen_fd) {
      (void)command_wait_readable(-1);
      return;
    }
  }
  if (!command_wait_readable(command_listen_fd.get())) {
    return;
  }
  kivo::unique_fd connection(accept4(command_listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      KLOG_ERRNO(KIVO_LOG_ERROR, "accept failed");
    }
    return;
  }
  if (!command_peer_is_root(connection.get())) {
    return;
  }
  // A Unix-domain connection does not inherit the listener's time-out: without its own, a peer
  // that sends nothing would hold the listener (and a stop) for as long as it likes.
  if (!command_recv_timeout_set(connection.get())) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "setsockopt failed");
    return;
  }
  char message[KIVO_COMMAND_MESSAGE_MAX + 1];
  ssize_t n = read(connection.get(), message, KIVO_COMMAND_MESSAGE_MAX);
  if (n < 0) {
    const int saved = errno;
    KLOG_ERROR("command connection dropped: read failed: %s", strerror(saved));
    return;
  }
  if (n == 0) {
    // A daemon at its start asking whether this one is alive.
    KLOG_DEBUG("command connection closed without a message");
    return;
  }
  message[n] = '\0';
  KLOG_INFO("Received message: %s", message);
  command_drain(connection.get());
  std::string reason;
  const int result = kivo_command_parse_deamon(message, &reason);
  command_answer_send(connection.get(), kivo_command_answer(result, reason));
}

void command_listen_thread_stop_callback(void * /*arg*/) {
  KLOG_DEBUG("command_listen_thread_stop_callback");
  command_listen_fd.reset();
  unlink(KIVO_COMMAND_SOCKET_PATH);
}

void command_listen_thread_wake() {
  const uint64_t one = 1;
  if (command_wake_fd() >= 0) {
    (void)!write(command_wake_fd(), &one, sizeof(one));
  }
}

const kivo_event_thread_func command_listen_thread_func = {command_listen_thread_init_callback,
                                                           command_listen_thread_loop_callback,
                                                           command_listen_thread_stop_callback};
