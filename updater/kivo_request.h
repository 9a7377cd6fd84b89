// The exchanges with the management server: update check and task report.
#pragma once

/// Runs one update check; 0 or -1 (the failure is logged). Loop thread or command listener.
int kivo_check_update_execute();
/// Reports the pending and completed tasks; 0 or -1 (the failure is logged). Loop thread.
int kivo_report_tasks_execute();
/// Frees the server URLs built on first use. Shutdown, after all threads have ended.
void kivo_request_url_destroy();
