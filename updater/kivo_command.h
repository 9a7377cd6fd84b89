// The local command interface: the command words of the client and the command listener thread.
//
// The client (kivo_updater with a command word as first argument) sends one JSON message over the
// Unix-domain stream socket KIVO_COMMAND_SOCKET_PATH and waits for the answer. The listener thread
// of the daemon accepts one connection at a time, reads one message, acts on it (an update check at
// once, or a change of an app's flags saved to apps.json) and answers with one line before it
// closes the connection: "ok", or "error: " and the reason it logged. A peer that is not root gets
// the error line unread; a connection that brings no message gets no answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kivo_common.h"

/// Command types: the index of the word in kivo_command_str.
inline constexpr int32_t KIVO_COMMAND_UPDATE = 0;
inline constexpr int32_t KIVO_COMMAND_SET_FLAG = 1;
inline constexpr int32_t KIVO_COMMAND_UNSET_FLAG = 2;
inline constexpr int32_t KIVO_COMMAND_SET_FLAGS = 3;
inline constexpr int32_t KIVO_COMMAND_INSTALL = 4;
inline constexpr int32_t KIVO_COMMAND_COUNT = 5;

/// The command words, by type.
extern const char kivo_command_str[KIVO_COMMAND_COUNT][32];

/// The socket and its directory. The directory must be a real directory owned by root and
/// writable by root alone; anything else found there is removed and the directory made afresh.
inline constexpr const char *KIVO_COMMAND_SOCKET_DIR = "/tmp/kivo_socket";
inline constexpr const char *KIVO_COMMAND_SOCKET_PATH = "/tmp/kivo_socket/command.sock";
/// The daemon reads at most this many bytes of a message; the rest is dropped.
inline constexpr size_t KIVO_COMMAND_MESSAGE_MAX = 255;

/// The command parsed by the client: its type, the string argument (app name or file) and the
/// integer argument (flag bit, whole flag set, or for install 0 when the file exists, else 1).
struct kivo_command_record {
  int32_t type = -1;
  std::string arg;
  int32_t value = 0;
};
/// The client's command. Main thread of the client process only.
extern kivo_command_record kivo_command;

/// True when WORD equals one of the five command words exactly; false for none.
[[nodiscard]] bool kivo_command_is_valid(const char *word);
/// The one-shot client: checks the arguments of ARGV (ARGV[1] is the command word; surplus ones are
/// refused with the command's usage line), sends the message, prints it on standard output and
/// waits for the daemon's answer: "ok" (or a daemon that closes without answering) prints the
/// confirmation, "error: REASON" prints the answer on standard error. An install argument that is
/// neither a regular file nor an app installed under the running daemon is refused unsent.
/// Refusals and failures go to standard error. 0 when the daemon took the command, -1 otherwise.
[[nodiscard]] int kivo_command_parse(int argc, char **argv);
/// Appends the message for COMMAND to BUFFER: compact JSON with "type" first, strings escaped as
/// JSON strings. 0, or -1 when the buffer cannot grow.
[[nodiscard]] int kivo_command_payload_build(kivo_dynamic_buffer *buffer,
                                             const kivo_command_record &command);

/// The answer line the daemon writes for one command (newline included): "ok", or "error: " and
/// REASON with its control characters escaped.
[[nodiscard]] std::string kivo_command_answer(int result, const std::string &reason);

/// Parses one received MESSAGE and acts on it (update check, flag changes saved to apps.json under
/// the app list's mutex). 0 when it was carried out or deliberately ignored, -1 after a logged
/// refusal or failure, whose text REASON (when given) receives for the answer. Listener thread.
int kivo_command_parse_deamon(const char *message, std::string *reason = nullptr);

/// Callbacks of the command listener thread (interval 0: the loop callback waits on its own for a
/// connection, at most 3 seconds, or until command_listen_thread_wake). All run on the listener
/// thread, which alone uses the listening socket. A socket that cannot be bound, listened on or
/// given its time-out ends the process with status 1.
void command_listen_thread_init_callback(void *arg);
void command_listen_thread_loop_callback(void *arg);
void command_listen_thread_stop_callback(void *arg);
extern const kivo_event_thread_func command_listen_thread_func;
/// Cuts the listener's wait for a connection short, so that a stop request set before is seen at
/// once. Any thread.
void command_listen_thread_wake();
