// kivo_updater: the update daemon, or with a command word as first argument a one-shot client of
// the running daemon.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivo_app.h"
#include "kivo_command.h"
#include "kivo_common.h"
#include "kivo_config.h"
#include "kivo_event.h"
#include "kivo_file.h"
#include "kivo_health.h"
#include "kivo_instance_lock.h"
#include "kivo_option.h"
#include "kivo_package.h"
#include "kivo_package_signature.h"
#include "kivo_request.h"
#include "kivo_self_update.h"
#include "kivo_signal.h"
#include "kivo_status.h"
#include "kivo_store_move.h"
#include "kivo_task.h"
#include "libkivo_log.h"

namespace {

/// Opens the log in the configuration directory, before the paths are settled, so that what the
/// settling finds reaches it.
void kivo_updater_log_open() {
  bool debug = kivo_option_info->debug != 0;
  libkivo_log_init(debug ? 1 : 0, debug ? 6 : 1, kivo_option_info->config_path.c_str(),
                   "kivo_updater.log");
  libkivo_log_flusher_start();
}

/// Signals, then the state containers; ends the process with status 1 when a container
/// cannot be created.
void kivo_updater_init() {
  kivo_set_signals();
  kivo_health_start(kivo_option_info->config_path, kivo_option_node_id_file());
  if (const auto node_id = kivo_option_node_id()) {
    KLOG_INFO("node id %s (from --node_id)", node_id->c_str());
    kivo_health_node_id(*node_id, "option");
  }
  kivo_self_update_start();
  if (kivo_config_init() != 0 || kivo_package_init() != 0 || kivo_app_init() != 0 ||
      kivo_task_init() != 0) {
    libkivo_log_record();
    exit(1);
  }
  // The exchanges read the settings again at their turn; reading them once here reports a missing
  // or unsafe file at start instead of at the first check, which may be 30 minutes away.
  kivo_server_settings settings;
  const std::string settings_file = kivo_option_info->config_path + "/" + KIVO_SERVER_SETTINGS_FILE;
  if (kivo_server_settings_load(settings_file, settings) == 0) {
    KLOG_INFO("server settings read, server %s", settings.server_url.c_str());
    (void)kivo_package_key_load(settings.package_key);
    const kivo_package_key_state key = kivo_package_key_get();
    kivo_health_package_key(key == kivo_package_key_state::none     ? "none"
                            : key == kivo_package_key_state::usable ? "usable"
                                                                    : "unusable");
    std::string unusable;
    if (!settings.ca_file.empty() && access(settings.ca_file.c_str(), R_OK) != 0) {
      unusable = "ca_file " + settings.ca_file + " cannot be read: " + strerror(errno);
      KLOG_ERROR(
          "ca_file %s of the server settings cannot be read: %s: no exchange with the "
          "management server can succeed",
          settings.ca_file.c_str(), strerror(errno));
    }
    kivo_health_settings(settings.server_url, unusable);
  } else {
    kivo_health_settings("", kivo_path_exists(settings_file, true)
                                 ? settings_file + " cannot be used (the log says why)"
                                 : settings_file + " missing");
  }
}

/// Takes the configuration directory's instance lock, before anything there is touched; ends the
/// process with status 1 when another daemon holds it or it cannot be taken.
void kivo_updater_lock() {
  const std::string &dir = kivo_option_info->config_path;
  // Any daemon on the command socket, whatever its directory: a second one would take the socket
  // over, and commands meant for the first would reach it.
  if (const auto owner = kivo_instance_socket_owner(KIVO_COMMAND_SOCKET_PATH)) {
    KLOG_ERROR(
        "another kivo_updater (pid %d) runs on the configuration directory %s and listens on the "
        "command socket %s: this one does not start",
        static_cast<int>(owner->pid),
        owner->config_dir.empty() ? "(unknown)" : owner->config_dir.c_str(),
        KIVO_COMMAND_SOCKET_PATH);
    exit(1);
  }
  pid_t holder = 0;
  switch (kivo_instance_lock_take(dir, holder)) {
    case 0:
      return;
    case 1:
      KLOG_ERROR("another kivo_updater (pid %d) runs on the configuration directory %s",
                 static_cast<int>(holder), dir.c_str());
      break;
    default:
      KLOG_ERROR("cannot lock the configuration directory %s (%s/%s): %s", dir.c_str(), dir.c_str(),
                 KIVO_INSTANCE_LOCK_FILE, strerror(errno));
      break;
  }
  exit(1);
}

/// Frees the state containers, after every thread has been joined.
void kivo_updater_destroy() {
  kivo_request_url_destroy();
  kivo_task_destroy();
  kivo_app_destroy();
  kivo_package_list_destroy();
  kivo_config_destroy();
}

/// Shutdown after the loop has returned: admin thread (and through it both workers), loop, state,
/// options, then the last log line and flush.
void kivo_event_stop() {
  KLOG_DEBUG("Event loop stop!");
  kivo_event_thread_stop(&admin_thread);
  kivo_event_thread_join(&admin_thread);
  KLOG_DEBUG("Admin thread stopped!");
  kivo_event_destroy();
  KLOG_DEBUG("Event destroyed!");
  kivo_updater_destroy();
  KLOG_DEBUG("Updater destroyed!");
  kivo_option_destroy();
  KLOG_INFO("Exited!");
  libkivo_log_flusher_stop();
  libkivo_log_record();
}

}  // namespace

int main(int argc, char **argv) {
  // A command word as the first argument makes the program a one-shot client of the daemon:
  // nothing of the daemon is started.
  if (argc > 1 && kivo_command_is_valid(argv[1])) {
    return kivo_command_parse(argc, argv) == 0 ? 0 : 1;
  }
  if (argc > 1 && strcmp(argv[1], KIVO_STATUS_WORD) == 0) {
    return kivo_status_main(argc, argv);
  }
  if (argc > 1 && strcmp(argv[1], KIVO_SELF_UPDATE_RESTORE_WORD) == 0) {
    return kivo_self_update_restore_main(argc, argv);
  }
  // Set by the systemd unit for this process alone (see kivo_updater.service): control scripts
  // and the commands the daemon runs may need the library it turns off.
  unsetenv("GNUTLS_NO_IMPLICIT_INIT");
  kivo_option_parse(argc, argv);
  kivo_updater_lock();
  kivo_updater_log_open();
  kivo_option_settle();
  kivo_store_move();
  kivo_updater_init();
  if (kivo_event_init() != 0) {
    KLOG_ERROR("event loop cannot be created");
    libkivo_log_record();
    return 1;
  }
  kivo_event_run();
  kivo_event_stop();
  return 0;
}
