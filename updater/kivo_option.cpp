#include "kivo_option.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kivo_command.h"
#include "kivo_common.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_json.h"
#include "libkivo_log.h"

std::unique_ptr<kivo_option> kivo_option_info;  // main thread; node_id under node_id_mutex
// Lets an explicit configuration directory win over the one derived from the install path,
// whichever option comes first.
bool config_path_set = false;                   // main thread only

const libkivo_option kivo_option_table[KIVO_OPTION_COUNT] = {
    {"d", false, kivo_option_set_debug},
    {"D", false, kivo_option_set_debug_more},
    {"v", false, kivo_option_print_version},
    {"install_path", true, kivo_option_set_install_path},
    {"config_path", true, kivo_option_set_config_path},
    {"node_id", true, kivo_option_set_node_id},
    {"check_update_time", true, kivo_option_set_check_update_time},
    {"reporte_task_time", true, kivo_option_set_reporte_task_time},
    {"script_timeout", true, kivo_option_set_script_timeout},
    {"task_give_up", true, kivo_option_set_task_give_up},
    {"task_period", true, kivo_option_set_task_period},
    {"retry_scale", true, kivo_option_set_retry_scale},
    {"self_update_confirm", true, kivo_option_set_self_update_confirm},
    {"h", false, kivo_option_print_help},
    {"help", false, kivo_option_print_help},
    {"version", false, kivo_option_print_version},
};

namespace {

// One line of the usage text: an option, command word or file, and what it is for.
struct kivo_usage_line {
  const char *form;
  const char *text;
};

// The usage text, one entry per line of each section: an option, command word or file and what it
// is for. The forms are aligned by kivo_option_usage.
const kivo_usage_line kivo_usage_options[] = {
    {"-d", "debug mode: stay on the console, every line also on standard error"},
    {"-D", "as -d"},
    {"-v, --version", "print the version and exit"},
    {"-h, --help", "print this text and exit"},
    {"--install_path DIR", "install root of every fixed path (default: /)"},
    {"--config_path DIR", "configuration directory (default: INSTALL/etc/kivo/kivo_updater)"},
    {"--node_id ID", "node identifier (default: read from the monitor's node_info.json)"},
    {"--check_update_time S", "seconds between update checks (default: 1800)"},
    {"--reporte_task_time S", "seconds between task reports (default: 60)"},
    {"--script_timeout S", "seconds a control script may run (default: 1800)"},
    {"--task_give_up S",
     "seconds a task's retried step may keep failing before it ends (default: 86400)"},
    {"--task_period S", "longest wait between two runs of the task processor (default: 10)"},
    {"--retry_scale F", "factor applied to every back-off between attempts (default: 1)"},
    {"--self_update_confirm S",
     "seconds a new version of the updater has to confirm itself (default: 600)"},
};
const kivo_usage_line kivo_usage_commands[] = {
    {"update", "start an update check now"},
    {"set-flag APP FLAG", "set one flag of an installed app (HOLD, NOPRUNE, PRESERVE_CONF, ...)"},
    {"unset-flag APP FLAG", "clear one flag of an installed app"},
    {"set-flags APP FLAGS", "replace the flags of an installed app (a number or a flag name)"},
    {"install FILE|APP", "ask the daemon to install a package file or an app"},
    {"status [--json]", "show the apps, the tasks and whether a daemon runs (needs root)"},
    {"self-update-restore ...", "end a self-update trial: confirm, or roll back (see the README)"},
};
const kivo_usage_line kivo_usage_files[] = {
    {"CONFIG/server.json", "server_url, signing_key and ca_file (mode 0600, owned by root)"},
    {"CONFIG/apps.json", "the installed apps"},
    {"CONFIG/tasks.json", "pending and completed tasks"},
    {"CONFIG/kivo_updater.log", "the log; SIGHUP reopens it"},
    {"CONFIG/kivo_updater.lock", "held by the running daemon, with its pid"},
    {"CONFIG/self_update.json", "a self-update trial in progress"},
    {"CONFIG/self_update/kept", "the kept copy of the updater's previous version"},
    {"INSTALL/etc/kivo/kivo_updater/package_path", "the package store directory"},
    {KIVO_COMMAND_SOCKET_PATH, "the daemon's command socket"},
};

}  // namespace

namespace {

constexpr size_t kNodeIdSize = 32;

// TEXT when it fits a buffer of SIZE bytes, NUL included. A cut path would name another file, so
// a path that does not fit is refused rather than cut.
std::optional<std::string> fit(std::string text, size_t size) {
  if (text.size() >= size) {
    return std::nullopt;
  }
  return text;
}

// Lets callers append "/etc/..." without doubling the slash. One slash is dropped at most: "/opt/"
// gives "/opt", and "/" gives the empty string, so appending still yields an absolute path.
std::string without_trailing_slash(const char *path) {
  std::string p = path;
  if (!p.empty() && p.back() == '/') {
    p.pop_back();
  }
  return p;
}

std::string package_path_file() {
  return kivo_option_info->install_path + "/etc/kivo/kivo_updater/package_path";
}

}  // namespace

// Must run before any option handler. It also clears config_path_set, so a second parse derives
// the configuration directory afresh.
void kivo_option_reset() {
  kivo_option_info = std::make_unique<kivo_option>();
  config_path_set = false;
}

void kivo_option_set_debug(const char * /*arg*/) {
  kivo_option_info->debug = 1;
  libkivo_log_init_just_for_debug();
}

// Differs from -d only in the level stored. kivo_option_settle tests for nonzero, so either level
// keeps the console output, and the later of the two options on the command line decides the
// value.
void kivo_option_set_debug_more(const char * /*arg*/) {
  kivo_option_info->debug = 2;
  libkivo_log_init_just_for_debug();
}

void kivo_option_usage(FILE *out, const char *program) {
  (void)fprintf(out,
                "Usage: %1$s [OPTION...]\n"
                "       %1$s COMMAND [ARGUMENT...]\n"
                "Without a command word the daemon runs; with one the program is a client of it.\n",
                program);
  const auto section = [out](const char *title, std::span<const kivo_usage_line> lines) {
    size_t width = 0;
    for (const kivo_usage_line &l : lines) {
      width = std::max(width, strlen(l.form));
    }
    (void)fprintf(out, "\n%s:\n", title);
    for (const kivo_usage_line &l : lines) {
      (void)fprintf(out, "  %-*s  %s\n", static_cast<int>(width), l.form, l.text);
    }
  };
  section("Options", kivo_usage_options);
  section("Commands", kivo_usage_commands);
  section("Files (CONFIG: the configuration directory, INSTALL: the install path)",
          kivo_usage_files);
}

void kivo_option_print_help(const char * /*arg*/) {
  kivo_option_usage(stdout, "kivo_updater");
  exit(0);
}

void kivo_option_print_version(const char * /*arg*/) {
  (void)fprintf(stderr, "current version: %s\n", KIVO_UPDATER_VERSION);
  exit(0);
}

void kivo_option_set_install_path(const char *arg) {
  kivo_option_info->install_path = without_trailing_slash(arg);
  if (!config_path_set) {
    auto derived = fit(kivo_option_info->install_path + "/etc/kivo/kivo_updater", 256);
    if (!derived) {
      (void)fprintf(stderr, "install path too long: %s\n", arg);
      exit(1);
    }
    kivo_option_info->config_path = *derived;
  }
}

void kivo_option_set_config_path(const char *arg) {
  kivo_option_info->config_path = without_trailing_slash(arg);
  config_path_set = true;
}

void kivo_option_set_node_id(const char *arg) {
  std::lock_guard lk(kivo_option_info->node_id_mutex);
  kivo_option_info->node_id = arg;
}

void kivo_option_set_check_update_time(const char *arg) {
  kivo_option_info->check_update_time = atoi(arg);
}

void kivo_option_set_reporte_task_time(const char *arg) {
  kivo_option_info->reporte_task_time = atoi(arg);
}

// atoi gives 0 for text that does not start with a number, so "abc", "0" and "-5" all leave the
// current limit in place, while "30m" sets 30 seconds.
void kivo_option_set_script_timeout(const char *arg) {
  const int seconds = atoi(arg);
  if (seconds > 0) {
    kivo_option_info->script_timeout = static_cast<unsigned>(seconds);
  }
}

void kivo_option_set_task_give_up(const char *arg) {
  const long long seconds = atoll(arg);
  if (seconds > 0) {
    kivo_option_info->task_give_up = seconds;
  }
}

void kivo_option_set_task_period(const char *arg) {
  const int seconds = atoi(arg);
  if (seconds > 0) {
    kivo_option_info->task_period = static_cast<unsigned>(seconds);
  }
}

void kivo_option_set_self_update_confirm(const char *arg) {
  const long long seconds = atoll(arg);
  if (seconds > 0) {
    kivo_option_info->self_update_confirm = seconds;
  }
}

void kivo_option_set_retry_scale(const char *arg) {
  char *end = nullptr;
  const double factor = strtod(arg, &end);
  if (end != arg && *end == '\0' && std::isfinite(factor) && factor > 0) {
    kivo_option_info->retry_scale = factor;
  }
}

int kivo_set_package_path(const char *dir) {
  kivo_option_info->package_path = without_trailing_slash(dir);
  auto conf_dir = fit(kivo_option_info->install_path + "/etc/kivo/kivo_updater", 256);
  auto file = fit(package_path_file(), 256);
  if (!conf_dir || !file) {
    errno = ENAMETOOLONG;
    KLOG_ERRNO(KIVO_LOG_ERROR, "fopen");
    return -1;
  }
  struct stat st {};
  if (stat(conf_dir->c_str(), &st) != 0) {
    kivo_mkdir_recursive(conf_dir->c_str(), 0755);
  }
  // Temporary files of a write that a crash interrupted; only the main thread writes this file.
  kivo_file_remove_stale(file->c_str());
  switch (kivo_file_replace(file->c_str(), *kivo_option_info->package_path)) {
    case KIVO_FILE_OK:
      return 0;
    case KIVO_FILE_OPEN_FAILED:
      KLOG_ERRNO(KIVO_LOG_ERROR, "fopen");
      return -1;
    default:
      KLOG_ERRNO(KIVO_LOG_ERROR, "fwrite");
      return -1;
  }
}

void kivo_get_package_path() {
  auto file = fit(package_path_file(), 1024);
  if (!file) {
    errno = ENAMETOOLONG;
    KLOG_ERRNO(KIVO_LOG_ERROR, "fopen");
    return;
  }
  std::string candidate;
  struct stat st {};
  if (stat(file->c_str(), &st) != 0) {
    KLOG_DEBUG("%s: not exist", file->c_str());
    candidate = kivo_option_info->install_path + "/etc/kivo/kivo_updater/packages";
  } else {
    kivo::c_handle<FILE, fclose> f(fopen(file->c_str(), "re"));
    if (!f) {
      KLOG_ERRNO(KIVO_LOG_ERROR, "fopen");
      return;
    }
    char line[1024];
    if (fgets(line, sizeof line, f.get()) == nullptr) {
      KLOG_ERRNO(KIVO_LOG_ERROR, "fgets");
      return;
    }
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') {
      line[len - 1] = '\0';
    }
    KLOG_DEBUG("package_path: %s", line);
    candidate = line;
  }
  KLOG_DEBUG("package_path: %s", candidate.c_str());
  kivo_set_package_path(candidate.c_str());
}

std::string kivo_option_node_id_file() {
  return kivo_option_info ? kivo_option_info->install_path + "/etc/kivo/kivo_monitor/node_info.json"
                          : "";
}

int kivo_get_node_id_from_config() {
  if (!kivo_option_info) {
    return -1;
  }
  auto file = fit(kivo_option_node_id_file(), 256);
  std::string value;
  if (!file || kivo_conf_json_get_string(file->c_str(), "node_id", value, kNodeIdSize) != 0 ||
      value.empty()) {
    KLOG_DEBUG("get node_id from file failed");
    return -1;
  }
  std::lock_guard lk(kivo_option_info->node_id_mutex);
  kivo_option_info->node_id = value;
  return 0;
}

// Returns a copy made under the mutex, so the caller's value stays intact when another thread
// replaces the id. The settings object must exist.
std::optional<std::string> kivo_option_node_id() {
  std::lock_guard lk(kivo_option_info->node_id_mutex);
  return kivo_option_info->node_id;
}

void kivo_option_parse(int argc, char **argv) {
  try {
    kivo_option_reset();
  } catch (const std::bad_alloc &) {
    kivo_report_no_memory("calloc");
    (void)fprintf(stderr, "%s: kivo_option_info_init failed\n",
                  argc > 0 ? argv[0] : "kivo_updater");
    exit(1);
  }
  if (argc > 1) {
    bool known = false;
    for (const libkivo_option &o : kivo_option_table) {
      std::string form = (strlen(o.name) == 1 ? "-" : "--") + std::string(o.name);
      if (strstr(argv[1], form.c_str()) != nullptr) {
        known = true;
        break;
      }
    }
    if (!known) {
      (void)fprintf(stderr, "Unknown option: %s\n\n", argv[1]);
      kivo_option_usage(stderr, "kivo_updater");
      exit(1);
    }
  }
  if (kivo_getopt(argc, argv, kivo_option_table, KIVO_OPTION_COUNT) != 0) {
    // The parser has named the option on standard error.
    (void)fputc('\n', stderr);
    kivo_option_usage(stderr, "kivo_updater");
    exit(1);
  }
}

void kivo_option_settle() {
  kivo_get_package_path();
  kivo_option &o = *kivo_option_info;
  if (o.debug != 0) {
    KLOG_DEBUG("-->probe(option): install_path: %s, config_path: %s, package_path: %s",
               o.install_path.c_str(), o.config_path.c_str(),
               o.package_path ? o.package_path->c_str() : "(null)");
    return;
  }
  kivo::unique_fd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  // Standard error that is the journal stays: it receives the warnings and errors (see the log).
  if (!null_fd || dup2(null_fd.get(), STDOUT_FILENO) < 0 ||
      (!libkivo_log_stderr_is_journal() && dup2(null_fd.get(), STDERR_FILENO) < 0)) {
    exit(1);
  }
}

void kivo_option_init(int argc, char **argv) {
  kivo_option_parse(argc, argv);
  kivo_option_settle();
}

// Also destroys the node id's mutex, so no other thread may still be reading or setting the id.
void kivo_option_destroy() { kivo_option_info.reset(); }
