#include "libkivo_service.h"

#include <cstdio>

#include "kivo_process.h"
#include "libkivo_log.h"

namespace {

constexpr const char *RESTART_COMMAND =
    "systemctl restart tarnis.service && echo 1 > /proc/sys/vm/drop_caches &";

}  // namespace

void libkivo_service_restart(const char * /*path*/) {
  KLOG_INFO("service restart command: %s", RESTART_COMMAND);
  (void)fflush(stdout);  // before the shell writes to the same descriptor
  (void)kivo_process_run({"/bin/sh", "-c", RESTART_COMMAND}, std::nullopt, 0);
}
