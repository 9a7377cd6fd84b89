#include "kivo_command.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

const char *const kCommandWords[] = {"update", "set-flag", "unset-flag", "set-flags", "install"};

}  // namespace

bool kivo_command_is_valid(const char *word) {
  if (word == nullptr) {
    return false;
  }
  for (const char *w : kCommandWords) {
    if (strcmp(word, w) == 0) {
      return true;
    }
  }
  return false;
}

int kivo_command_parse(int /*argc*/, char ** /*argv*/) {
  fputs("kivo_updater: the command client is not available in this build\n", stderr);
  return -1;
}

void command_listen_thread_init_callback(void * /*arg*/) {}

void command_listen_thread_loop_callback(void * /*arg*/) {
  // Stands in for the 3-second wait for a connection, so the listener never spins.
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

void command_listen_thread_stop_callback(void * /*arg*/) {}

const kivo_event_thread_func command_listen_thread_func = {command_listen_thread_init_callback,
                                                           command_listen_thread_loop_callback,
                                                           command_listen_thread_stop_callback};
