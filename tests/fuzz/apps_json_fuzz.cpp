// apps.json loader: any input loads, is refused or is reset, and what loads saves (in jansson's
// exact layout) and reloads to the same registry.
#include <cstdint>
#include <cstdlib>

#include "fuzz_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kivo::fuzz::state();
  kivo::fuzz::put(kivo_config_get_apps_json_file(), data, size);
  if (kivo_get_app_from_config() == 0 && kivo_set_app_config(true) == 0) {
    kivo::fuzz::check_jansson_layout(kivo_config_get_apps_json_file());
    const uint64_t count = kivo_app_list->count;
    kivo_list_reset(kivo_app_list.get(), true);
    if (kivo_get_app_from_config() != 0 || kivo_app_list->count != count) {
      abort();
    }
  }
  kivo_list_reset(kivo_app_list.get(), true);
  return 0;
}
