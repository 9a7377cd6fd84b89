#include "kivo_request.h"

#include "libkivo_log.h"

int kivo_check_update_execute() {
  KLOG_ERROR("server exchange is not available in this build");
  return -1;
}

int kivo_report_tasks_execute() {
  KLOG_ERROR("server exchange is not available in this build");
  return -1;
}

void kivo_request_url_destroy() {}
