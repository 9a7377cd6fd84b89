#include "kivo_option.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kivo_common.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_json.h"
#include "libkivo_log.h"

std::unique_ptr<kivo_option> kivo_option_info;  // main thread; node_id under node_id_mutex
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
};

namespace {

constexpr unsigned long long kMinStoreSpace = 1048576000ULL;  // 1000 MiB
constexpr size_t kStorageSlots = 10;
constexpr size_t kStorageSize = 512;
constexpr size_t kNodeIdSize = 32;

// TEXT when it fits a buffer of SIZE bytes, NUL included. A cut path would name another file, so
// a path that does not fit is refused rather than cut.
std::optional<std::string> fit(std::string text, size_t size) {
  if (text.size() >= size) {
    return std::nullopt;
  }
  return text;
}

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

unsigned long long available_space(const std::string &dir, bool *ok) {
  struct statvfs vfs {};
  if (statvfs(dir.c_str(), &vfs) != 0) {
    perror("statvfs");
    *ok = false;
    return 0;
  }
  *ok = true;
  return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_bsize;
}

// Moves the store CANDIDATE to the first storage directory of the monitor's configuration with
// enough room; returns the store to use.
std::string relocate_store(const std::string &candidate) {
  std::vector<std::string> storage(kStorageSlots);
  auto config = fit(kivo_option_info->install_path + "/etc/kivo/kivo_monitor/config.json", 1024);
  if (!config || kivo_conf_json_get_array(config->c_str(), "storage", storage, kStorageSize) != 0) {
    return candidate;
  }
  for (const std::string &dir : storage) {
    bool ok = false;
    unsigned long long space = available_space(dir, &ok);
    if (!ok || space < kMinStoreSpace) {
      continue;
    }
    std::string target = dir + "/kivo_updater/packages";
    kivo_mkdir_recursive(target.c_str(), 0755);
    if (kivo_copy(candidate.c_str(), target.c_str()) != 0) {
      KLOG_ERROR("copy %s to %s failed", candidate.c_str(), target.c_str());
      return candidate;
    }
    kivo_rmdir(candidate.c_str());
    return target;
  }
  return candidate;
}

}  // namespace

void kivo_option_reset() {
  kivo_option_info = std::make_unique<kivo_option>();
  config_path_set = false;
}

void kivo_option_set_debug(const char * /*arg*/) {
  kivo_option_info->debug = 1;
  libkivo_log_init_just_for_debug();
}

void kivo_option_set_debug_more(const char * /*arg*/) {
  kivo_option_info->debug = 2;
  libkivo_log_init_just_for_debug();
}

void kivo_option_print_version(const char * /*arg*/) {
  fprintf(stderr, "current version: %s\n", KIVO_UPDATER_VERSION);
  exit(0);
}

void kivo_option_set_install_path(const char *arg) {
  kivo_option_info->install_path = without_trailing_slash(arg);
  if (!config_path_set) {
    auto derived = fit(kivo_option_info->install_path + "/etc/kivo/kivo_updater", 256);
    if (!derived) {
      fprintf(stderr, "install path too long: %s\n", arg);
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

int kivo_set_package_path(const char *dir) {
  kivo_option_info->package_path = without_trailing_slash(dir);
  auto conf_dir = fit(kivo_option_info->install_path + "/etc/kivo/kivo_updater", 256);
  auto file = fit(package_path_file(), 256);
  if (!conf_dir || !file) {
    errno = ENAMETOOLONG;
    perror("fopen");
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
      perror("fopen");
      return -1;
    default:
      perror("fwrite");
      return -1;
  }
}

void kivo_get_package_path() {
  auto file = fit(package_path_file(), 1024);
  if (!file) {
    errno = ENAMETOOLONG;
    perror("fopen");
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
      perror("fopen");
      return;
    }
    char line[1024];
    if (fgets(line, sizeof line, f.get()) == nullptr) {
      perror("fgets");
      return;
    }
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') {
      line[len - 1] = '\0';
    }
    KLOG_DEBUG("package_path: %s", line);
    candidate = line;
  }
  bool ok = false;
  unsigned long long space = available_space(candidate, &ok);
  if (ok && space > 0 && space < kMinStoreSpace) {
    candidate = relocate_store(candidate);
  }
  KLOG_DEBUG("package_path: %s", candidate.c_str());
  kivo_set_package_path(candidate.c_str());
}

int kivo_get_node_id_from_config() {
  if (!kivo_option_info) {
    return -1;
  }
  auto file = fit(kivo_option_info->install_path + "/etc/kivo/kivo_monitor/node_info.json", 256);
  std::string value;
  if (!file || kivo_conf_json_get_string(file->c_str(), "node_id", value, kNodeIdSize) != 0 ||
      value.empty()) {
    KLOG_ERROR("get node_id from file failed");
    return -1;
  }
  std::lock_guard lk(kivo_option_info->node_id_mutex);
  kivo_option_info->node_id = value;
  return 0;
}

std::optional<std::string> kivo_option_node_id() {
  std::lock_guard lk(kivo_option_info->node_id_mutex);
  return kivo_option_info->node_id;
}

void kivo_option_init(int argc, char **argv) {
  try {
    kivo_option_reset();
  } catch (const std::bad_alloc &) {
    kivo_report_no_memory("calloc");
    fprintf(stderr, "%s: kivo_option_info_init failed\n", argc > 0 ? argv[0] : "kivo_updater");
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
      fprintf(stderr, "Unknown option: %s\n", argv[1]);
      exit(1);
    }
  }
  kivo_getopt(argc, argv, kivo_option_table, KIVO_OPTION_COUNT);
  kivo_get_package_path();
  kivo_option &o = *kivo_option_info;
  if (o.debug != 0) {
    printf("-->probe(option): install_path: %s, config_path: %s, package_path: %s\n",
           o.install_path.c_str(), o.config_path.c_str(),
           o.package_path ? o.package_path->c_str() : "(null)");
    fflush(stdout);
    return;
  }
  kivo::unique_fd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd || dup2(null_fd.get(), STDOUT_FILENO) < 0 ||
      dup2(null_fd.get(), STDERR_FILENO) < 0) {
    exit(1);
  }
}

void kivo_option_destroy() { kivo_option_info.reset(); }
