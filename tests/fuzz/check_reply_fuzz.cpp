// Fuzzes the update-check reply parser: any bytes give 0 or -1, never a crash, and every task that
// reaches the received list has a safe app name (and a safe version for an install).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kivo_file.h"
#include "kivo_request.h"
#include "kivo_task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = kivo_task_init() == 0;
  if (!ready) {
    abort();
  }
  int rc = kivo_check_update_recv_parse(reinterpret_cast<const char *>(data), size);
  if (rc != 0 && rc != -1) {
    abort();
  }
  for (auto *n = kivo_proto_task_list->head.get(); n != nullptr; n = n->next) {
    const kivo_proto_task &t = *n->data;
    if (!t.app_name || t.app_name->empty() || t.app_name->find('/') != std::string::npos ||
        (t.action == KIVO_TASK_ACTION_INSTALL && (!t.target_version || !t.src))) {
      abort();
    }
  }
  kivo_proto_task_list_reset(true);
  return 0;
}
