// Command messages as the listener hands them over (at most 255 bytes, cut at the first NUL): any
// input is carried out or refused, and never adds or removes an app.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_state.h"
#include "kivo_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kivo::fuzz::state();
  if (kivo_list_is_empty(kivo_app_list.get())) {
    kivo_app_list_add(kivo_app_create_new("web", "1", nullptr), true);
    kivo_app_list_add(kivo_app_create_new("a\"b\\c", "2", nullptr), true);
  }
  char message[KIVO_COMMAND_MESSAGE_MAX + 1] = {};
  memcpy(message, data, size < KIVO_COMMAND_MESSAGE_MAX ? size : KIVO_COMMAND_MESSAGE_MAX);
  kivo_command_parse_deamon(message);
  if (kivo_app_list->count != 2) {
    abort();
  }
  return 0;
}
