// The local command interface: the command words of the client and the command listener thread.
#pragma once

#include "kivo_common.h"

/// True when WORD equals one of the five command words exactly; false for none.
[[nodiscard]] bool kivo_command_is_valid(const char *word);
/// The one-shot client: sends the command of ARGV to the daemon. 0 when sent, -1 otherwise.
[[nodiscard]] int kivo_command_parse(int argc, char **argv);

/// Callbacks of the command listener thread (interval 0: the loop callback waits on its own, at
/// most 3 seconds, so that a stop request is seen within that time).
void command_listen_thread_init_callback(void *arg);
void command_listen_thread_loop_callback(void *arg);
void command_listen_thread_stop_callback(void *arg);
extern const kivo_event_thread_func command_listen_thread_func;
