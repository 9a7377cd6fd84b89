// tasks.json loader: any input loads or is reset, and what loads saves (in jansson's exact layout)
// and reloads to the same lists.
#include <cstdint>
#include <cstdlib>

#include "fuzz_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kivo::fuzz::state();
  kivo::fuzz::put(kivo_config_get_tasks_json_file(), data, size);
  kivo_get_task_from_config();
  const uint64_t pending = kivo_pending_task_list->count;
  const uint64_t completed = kivo_completed_task_list->count;
  if (kivo_task_save_to_config(true, true) == 0) {
    kivo::fuzz::check_jansson_layout(kivo_config_get_tasks_json_file());
    kivo_list_reset(kivo_pending_task_list.get(), true);
    kivo_list_reset(kivo_completed_task_list.get(), true);
    kivo_get_task_from_config();
    if (kivo_pending_task_list->count != pending || kivo_completed_task_list->count != completed) {
      abort();
    }
  }
  kivo_list_reset(kivo_pending_task_list.get(), true);
  kivo_list_reset(kivo_completed_task_list.get(), true);
  return 0;
}
