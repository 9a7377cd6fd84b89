#include "kivo_self_update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivo_app.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_hash.h"
#include "kivo_json.h"
#include "kivo_option.h"
#include "kivo_package.h"
#include "kivo_process.h"
#include "kivo_step.h"
#include "kivo_task.h"
#include "kivo_task_process.h"
#include "kivo_task_system.h"
#include "libkivo_log.h"

namespace {

using kivo::unique_fd;

constexpr const char *STATE_TRIAL = "trial";
constexpr const char *STATE_CONFIRMED = "confirmed";
constexpr const char *STATE_ROLLING_BACK = "rolling_back";
constexpr const char *STATE_ROLLED_BACK = "rolled_back";
constexpr const char *SERVICE = "tarnis.service";
constexpr const char *DROP_IN = "/etc/systemd/system/kivo_updater.service.d/kivo_self_update.conf";
constexpr unsigned TOOL_TIMEOUT = 120;  // seconds a systemctl or systemd-run call may take

// The trial record, CONFIG/self_update.json.
struct trial_record {
  std::string trial;  // names this trial: the task id and the time it began
  std::string state;  // STATE_*
  int32_t task_id = -1;
  std::string old_version;
  std::string new_version;
  int64_t deadline = 0;  // seconds since the epoch
  int64_t confirm_seconds = 0;
  int64_t starts = 0;         // starts of the service counted before each one (ExecStartPre)
  std::string last_failure;   // the candidate's last failed update check
  std::string reason;         // why it was rolled back
  std::string restore_error;  // what kept the old files from coming back
  std::string drop_in;        // the unit drop-in that runs the restore before each start
  std::string path_env;       // the daemon's PATH, where systemctl and systemd-run are found
  // The old daemon's environment, which every command of the trial runs with: not the new
  // version's, whatever it set.
  std::vector<std::string> environment;
};

std::mutex candidate_mutex;
std::string candidate;  // the trial this process is the new version of; guarded by candidate_mutex

std::string self_dir(const std::string &conf) { return conf + "/self_update"; }
std::string kept_dir(const std::string &conf) { return self_dir(conf) + "/kept"; }
std::string kept_program(const std::string &conf) { return kept_dir(conf) + "/kivo_updater"; }
std::string record_path(const std::string &conf) { return conf + "/" + KIVO_SELF_UPDATE_FILE; }

// The exclusive lock every change of the record is made under, by the daemon and the restore.
unique_fd lock_trial(const std::string &conf) {
  (void)mkdir(self_dir(conf).c_str(), 0700);
  unique_fd fd(open((self_dir(conf) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd && flock(fd.get(), LOCK_EX) != 0) {
    fd.reset();
  }
  return fd;
}

std::string text_of(const json_t *o, const char *key) {
  return kivo_json_get_string(o, key).value_or("");
}

std::optional<trial_record> load_record(const std::string &conf) {
  if (!kivo_path_exists(record_path(conf), false)) {
    return std::nullopt;
  }
  json_error_t error{};
  json_ptr root = kivo_json_load_file(record_path(conf).c_str(), &error);
  if (!root || !json_is_object(root.get())) {
    KLOG_ERROR("self-update record %s cannot be read: line %d: %s", record_path(conf).c_str(),
               error.line, root ? "not an object" : kivo_json_error_reason(error));
    return std::nullopt;
  }
  const json_t *o = root.get();
  trial_record r;
  r.trial = text_of(o, "trial");
  r.state = text_of(o, "state");
  r.task_id = static_cast<int32_t>(kivo_json_get_integer(o, "task_id"));
  r.old_version = text_of(o, "old_version");
  r.new_version = text_of(o, "new_version");
  r.deadline = kivo_json_get_integer(o, "deadline");
  r.confirm_seconds = kivo_json_get_integer(o, "confirm_seconds");
  r.starts = kivo_json_get_integer(o, "starts");
  r.last_failure = text_of(o, "last_failure");
  r.reason = text_of(o, "reason");
  r.restore_error = text_of(o, "restore_error");
  r.drop_in = text_of(o, "drop_in");
  r.path_env = text_of(o, "path");
  for (auto &entry : kivo_json_get_string_array(o, "environment")) {
    if (entry) {
      r.environment.push_back(std::move(*entry));
    }
  }
  return r;
}

bool save_record(const std::string &conf, const trial_record &r) {
  json_ptr o(json_object());
  const bool ok = o && kivo_json_set_string(o.get(), "trial", r.trial) &&
                  kivo_json_set_string(o.get(), "state", r.state) &&
                  kivo_json_set_integer(o.get(), "task_id", r.task_id) &&
                  kivo_json_set_string(o.get(), "old_version", r.old_version) &&
                  kivo_json_set_string(o.get(), "new_version", r.new_version) &&
                  kivo_json_set_integer(o.get(), "deadline", r.deadline) &&
                  kivo_json_set_integer(o.get(), "confirm_seconds", r.confirm_seconds) &&
                  kivo_json_set_integer(o.get(), "starts", r.starts) &&
                  kivo_json_set_string(o.get(), "last_failure", r.last_failure) &&
                  kivo_json_set_string(o.get(), "reason", r.reason) &&
                  kivo_json_set_string(o.get(), "restore_error", r.restore_error) &&
                  kivo_json_set_string(o.get(), "drop_in", r.drop_in) &&
                  kivo_json_set_string(o.get(), "path", r.path_env) &&
                  kivo_json_set_string_array(o.get(), "environment",
                                             std::vector<std::optional<std::string>>(
                                                 r.environment.begin(), r.environment.end()));
  // Readable by root alone: it holds the daemon's environment.
  if (!ok || kivo_file_replace_json(record_path(conf).c_str(), o.get()) != KIVO_FILE_OK ||
      chmod(record_path(conf).c_str(), 0600) != 0) {
    KLOG_ERROR("self-update record %s cannot be written: %s", record_path(conf).c_str(),
               strerror(errno));
    return false;
  }
  return true;
}

// Copies FROM over TO crash-safe with MODE; "" or the reason it failed.
std::string copy_file(const std::string &from, const std::string &to, mode_t mode) {
  const std::optional<std::string> data = kivo_file_read(from);
  if (!data) {
    return from + ": " + strerror(errno);
  }
  if (kivo_file_replace(to.c_str(), *data) != KIVO_FILE_OK || chmod(to.c_str(), mode) != 0) {
    return to + ": " + strerror(errno);
  }
  return "";
}

std::string sha256_of(const std::string &path) {
  char digest[65] = "";
  return kivo_sha256(path.c_str(), digest) == 0 ? std::string(digest) : std::string();
}

// The first executable NAME in the directories of PATH_ENV.
std::optional<std::string> find_on_path(const std::string &name, const std::string &path_env) {
  size_t start = 0;
  while (start <= path_env.size()) {
    const size_t end = std::min(path_env.find(':', start), path_env.size());
    const std::string dir = path_env.substr(start, end - start);
    const std::string candidate_path = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate_path.c_str(), X_OK) == 0) {
      return candidate_path;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Runs the tool NAME, found on R's PATH, with ARGS and R's environment; "" or why it failed.
std::string run_tool(const std::string &name, const std::vector<std::string> &args,
                     const trial_record &r) {
  const std::optional<std::string> tool = find_on_path(name, r.path_env);
  if (!tool) {
    return name + " not found on PATH";
  }
  std::vector<std::string> argv{*tool};
  argv.insert(argv.end(), args.begin(), args.end());
  const kivo_process_result p = kivo_process_run(
      argv,
      r.environment.empty() ? std::nullopt : std::optional<std::vector<std::string>>(r.environment),
      TOOL_TIMEOUT, {}, 10, 4096);
  if (p.how == kivo_process_result::outcome::exited && p.value == 0) {
    return "";
  }
  std::string why = name + " ";
  for (const auto &a : args) {
    why += a + " ";
  }
  why += p.how == kivo_process_result::outcome::exited
             ? "exited with status " + std::to_string(p.value)
         : p.how == kivo_process_result::outcome::not_started
             ? std::string("could not start: ") + strerror(p.value)
             : std::string("did not end normally");
  if (!p.output.empty()) {
    std::string out = p.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
      out.pop_back();
    }
    why += ": " + kivo_escaped(out);
  }
  return why;
}

// Arms a transient timer that runs the restore for R after SECONDS; "" or why it failed.
std::string arm_timer(const std::string &conf, const trial_record &r, int64_t seconds) {
  static std::atomic<int> armed{0};
  const std::string unit = "kivo-self-update-" + r.trial + "-" + std::to_string(getpid()) + "-" +
                           std::to_string(++armed);
  return run_tool("systemd-run",
                  {"--unit=" + unit, "--on-active=" + std::to_string(seconds < 1 ? 1 : seconds),
                   "--timer-property=AccuracySec=1s", kept_program(conf),
                   KIVO_SELF_UPDATE_RESTORE_WORD, "--config_path", conf, "deadline", r.trial},
                  r);
}

void remove_drop_in(const trial_record &r, bool reload) {
  if (r.drop_in.empty() || !kivo_path_exists(r.drop_in, false)) {
    return;
  }
  if (unlink(r.drop_in.c_str()) != 0) {
    KLOG_ERROR("self-update drop-in %s cannot be removed: %s", r.drop_in.c_str(), strerror(errno));
    return;
  }
  if (reload) {
    if (const std::string why = run_tool("systemctl", {"daemon-reload"}, r); !why.empty()) {
      KLOG_WARN("%s", why.c_str());
    }
  }
}

// One kept file: where it belongs, its copy, digest and mode.
struct kept_file {
  std::string path;
  std::string copy;
  std::string sha256;
  mode_t mode = 0755;
};

struct kept_set {
  std::string version;
  std::vector<kept_file> files;
};

std::optional<kept_set> load_kept(const std::string &conf) {
  json_ptr root = kivo_json_load_file((kept_dir(conf) + "/manifest.json").c_str());
  if (!root) {
    return std::nullopt;
  }
  kept_set set;
  set.version = text_of(root.get(), "version");
  const json_t *files = json_object_get(root.get(), "files");
  for (size_t i = 0; i < json_array_size(files); ++i) {
    const json_t *f = json_array_get(files, i);
    set.files.push_back({text_of(f, "path"), text_of(f, "copy"), text_of(f, "sha256"),
                         static_cast<mode_t>(kivo_json_get_integer(f, "mode") & 07777)});
  }
  if (set.files.empty()) {
    return std::nullopt;
  }
  return set;
}

// "" when every copy of SET matches its digest, else the first that does not.
std::string verify_kept(const std::string &conf, const kept_set &set) {
  for (const auto &f : set.files) {
    if (f.copy.find('/') != std::string::npos || f.sha256.empty() ||
        sha256_of(kept_dir(conf) + "/" + f.copy) != f.sha256) {
      return "the kept copy of " + f.path + " does not match its digest";
    }
  }
  return "";
}

// Puts the kept files back over the installed ones; "" or why it could not. Nothing is touched
// unless every copy matches its digest.
std::string put_back(const std::string &conf) {
  const std::optional<kept_set> set = load_kept(conf);
  if (!set) {
    return "no kept copy in " + kept_dir(conf);
  }
  if (std::string why = verify_kept(conf, *set); !why.empty()) {
    return why;
  }
  for (const auto &f : set->files) {
    if (std::string why = copy_file(kept_dir(conf) + "/" + f.copy, f.path, f.mode); !why.empty()) {
      return why;
    }
    KLOG_INFO("self-update: %s put back", f.path.c_str());
  }
  return "";
}

std::string error_message(const trial_record &r) {
  std::string m = "Self-update to " + r.new_version + " not confirmed: " + r.reason;
  if (!r.restore_error.empty()) {
    return m + "; the old version could not be put back: " + r.restore_error;
  }
  return m + "; rolled back to " + r.old_version;
}

// Rolls the trial R back (the trial lock held): the record says so first, so that an interrupted
// rollback is finished at the next start; then the old files, the drop-in, and with RESTART the
// service.
void roll_back(const std::string &conf, trial_record &r, const std::string &reason) {
  if (r.state != STATE_ROLLING_BACK) {
    r.state = STATE_ROLLING_BACK;
    r.reason = reason;
    (void)save_record(conf, r);
  }
  KLOG_ERROR("self-update to %s not confirmed: %s; putting %s back", r.new_version.c_str(),
             r.reason.c_str(), r.old_version.c_str());
  r.restore_error = put_back(conf);
  if (!r.restore_error.empty()) {
    KLOG_ERROR("self-update: the old version cannot be put back: %s", r.restore_error.c_str());
  }
  r.state = STATE_ROLLED_BACK;
  (void)save_record(conf, r);
}

void restart_service(const trial_record &r) {
  KLOG_INFO("self-update: restarting %s", SERVICE);
  if (const std::string why = run_tool("systemctl", {"restart", SERVICE}, r); !why.empty()) {
    KLOG_ERROR("self-update: %s", why.c_str());
  }
}

std::string no_check_reason(const trial_record &r) {
  return r.last_failure.empty() ? "no check within " + std::to_string(r.confirm_seconds) + " s"
                                : r.last_failure;
}

std::string conf_dir() { return kivo_option_info ? kivo_option_info->config_path : ""; }

// Whether T installs the main app.
bool is_main_install(const kivo_task &t) {
  return t.action == KIVO_TASK_ACTION_INSTALL && t.app_name && *t.app_name == KIVO_MAIN_APP_NAME;
}

// The running program's path, without the mark the kernel adds once its file was replaced.
std::string running_program() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) {
    return "";
  }
  std::string path(buffer, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

// Makes the kept copy of the running version VERSION: the program and the installed files of
// PACKAGE (may be none), each with its digest; "" or why it failed.
std::string make_kept(const std::string &conf, const std::string &version,
                      const kivo_package *package) {
  const std::string fresh = self_dir(conf) + "/kept.new";
  (void)kivo_process_run({"/bin/rm", "-rf", fresh}, std::nullopt, 0);
  if ((mkdir(self_dir(conf).c_str(), 0700) != 0 && errno != EEXIST) ||
      mkdir(fresh.c_str(), 0700) != 0) {
    return fresh + ": " + strerror(errno);
  }
  std::vector<kept_file> files;
  const std::string program = running_program();
  if (program.empty()) {
    return std::string("/proc/self/exe cannot be read: ") + strerror(errno);
  }
  // The running image itself: its file may already have been replaced.
  files.push_back({program, "kivo_updater", "", 0755});
  if (std::string why = copy_file("/proc/self/exe", fresh + "/kivo_updater", 0700); !why.empty()) {
    return why;
  }
  if (package != nullptr) {
    const std::string list = kivo_step_path(kivo_package_get_file_list_file, package);
    const std::string install = package->installation_path.value_or("");
    const std::optional<std::string> text = kivo_file_read(list);
    size_t start = 0;
    while (text && start < text->size()) {
      size_t end = text->find('\n', start);
      end = end == std::string::npos ? text->size() : end;
      std::string name = text->substr(start, end - start);
      start = end + 1;
      if (name.empty() || kivo_has_control(name) || kivo_path_has_dotdot(name)) {
        continue;
      }
      const std::string path = install + "/" + name;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || path == program) {
        continue;
      }
      const std::string copy = "f" + std::to_string(files.size());
      if (std::string why = copy_file(path, fresh + "/" + copy, st.st_mode & 07777); !why.empty()) {
        return why;
      }
      files.push_back({path, copy, "", st.st_mode & 07777});
    }
  }
  json_ptr root(json_object());
  json_t *array = json_array();
  json_object_set_new(root.get(), "files", array);
  (void)kivo_json_set_string(root.get(), "version", version);
  for (auto &f : files) {
    f.sha256 = sha256_of(fresh + "/" + f.copy);
    if (f.sha256.empty()) {
      return "the digest of " + f.path + " cannot be computed";
    }
    json_t *o = json_object();
    json_array_append_new(array, o);
    (void)kivo_json_set_string(o, "path", f.path);
    (void)kivo_json_set_string(o, "copy", f.copy);
    (void)kivo_json_set_string(o, "sha256", f.sha256);
    (void)kivo_json_set_integer(o, "mode", f.mode);
  }
  if (kivo_file_replace_json((fresh + "/manifest.json").c_str(), root.get()) != KIVO_FILE_OK) {
    return fresh + "/manifest.json: " + strerror(errno);
  }
  (void)kivo_process_run({"/bin/rm", "-rf", kept_dir(conf)}, std::nullopt, 0);
  if (rename(fresh.c_str(), kept_dir(conf).c_str()) != 0) {
    return kept_dir(conf) + ": " + strerror(errno);
  }
  KLOG_INFO("self-update: %zu file(s) of version %s kept in %s", files.size(), version.c_str(),
            kept_dir(conf).c_str());
  return "";
}

}  // namespace

void kivo_self_update_start() {
  const std::string conf = conf_dir();
  if (!kivo_path_exists(record_path(conf), false)) {
    return;
  }
  unique_fd lk = lock_trial(conf);
  std::optional<trial_record> r = load_record(conf);
  if (!r) {
    return;
  }
  const int64_t now = kivo_task_sys.now();
  if (r->state == STATE_TRIAL) {
    {
      std::lock_guard g(candidate_mutex);
      candidate = r->trial;
    }
    KLOG_INFO(
        "self-update to %s on trial: the first accepted update check confirms it, or %s "
        "comes back in %lld s",
        r->new_version.c_str(), r->old_version.c_str(), static_cast<long long>(r->deadline - now));
  } else if (r->state != STATE_ROLLING_BACK) {
    return;  // ended: the task processor finishes its task
  }
  // The timer armed before a power loss is gone with the boot: armed again for the time left.
  if (const std::string why = arm_timer(conf, *r, r->state == STATE_TRIAL ? r->deadline - now : 1);
      !why.empty()) {
    KLOG_ERROR("self-update: the deadline timer cannot be armed: %s", why.c_str());
  }
}

bool kivo_self_update_candidate() {
  std::lock_guard g(candidate_mutex);
  return !candidate.empty();
}

int kivo_self_update_keep(kivo_task &task) {
  if (!is_main_install(task)) {
    return 0;
  }
  const std::string conf = conf_dir();
  const kivo_step_app app = kivo_step_find_app(task);
  const std::string version = app.registered ? app.version : KIVO_MAIN_APP_VERSION;
  if (const std::optional<kept_set> set = load_kept(conf);
      set && set->version == version && verify_kept(conf, *set).empty() &&
      set->files.front().path == running_program()) {
    return 0;
  }
  if (const std::string why = make_kept(conf, version, app.package); !why.empty()) {
    KLOG_ERROR("task ID: %d, the running version %s cannot be kept: %s", task.id, version.c_str(),
               why.c_str());
    task.error_msg = "Self-update not started: version " + version + " cannot be kept: " + why;
    return -2;
  }
  return 0;
}

bool kivo_self_update_begin(kivo_task &task) {
  const std::string conf = conf_dir();
  const std::optional<kept_set> set = load_kept(conf);
  if (!set) {
    KLOG_ERROR("task ID: %d, no kept copy of the old version: the self-update has no way back",
               task.id);
    return false;
  }
  unique_fd lk = lock_trial(conf);
  trial_record r;
  const int64_t now = kivo_task_sys.now();
  r.trial = std::to_string(task.id) + "-" + std::to_string(now);
  r.state = STATE_TRIAL;
  r.task_id = task.id;
  r.old_version = set->version;
  r.new_version = task.target_version.value_or("");
  r.confirm_seconds = kivo_option_info ? kivo_option_info->self_update_confirm : 600;
  r.deadline = now + r.confirm_seconds;
  r.drop_in = (kivo_option_info ? kivo_option_info->install_path : "") + DROP_IN;
  const char *path = getenv("PATH");
  r.path_env = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  for (char **e = environ; *e != nullptr; ++e) {
    r.environment.emplace_back(*e);
  }
  if (!save_record(conf, r)) {
    r.reason = "the trial record cannot be written";
    roll_back(conf, r, r.reason);
    task.status = KIVO_TASK_STATUS_ERROR;
    task.error_msg = error_message(r);
    (void)unlink(record_path(conf).c_str());
    return false;
  }
  std::string why = arm_timer(conf, r, r.confirm_seconds);
  if (why.empty()) {
    // Counts the starts of the new version, and brings the old one back at a start after the
    // deadline (after a power loss, when the timer is gone).
    const std::string drop_in =
        "# Written by kivo_updater for a self-update trial; removed when it ends.\n"
        "[Service]\nExecStartPre=-\"" +
        kept_program(conf) + "\" " + KIVO_SELF_UPDATE_RESTORE_WORD + " --config_path \"" + conf +
        "\" start\n";
    (void)kivo_process_run({"/bin/mkdir", "-p", r.drop_in.substr(0, r.drop_in.rfind('/'))},
                           std::nullopt, 0);
    if (kivo_file_replace(r.drop_in.c_str(), drop_in) != KIVO_FILE_OK) {
      KLOG_WARN("self-update drop-in %s cannot be written: %s: exits are not counted",
                r.drop_in.c_str(), strerror(errno));
    } else if (const std::string reload = run_tool("systemctl", {"daemon-reload"}, r);
               !reload.empty()) {
      KLOG_WARN("%s", reload.c_str());
    }
  }
  if (!why.empty()) {
    KLOG_ERROR("task ID: %d, the self-update's deadline timer cannot be armed: %s", task.id,
               why.c_str());
    roll_back(conf, r, "the deadline timer could not be armed: " + why);
    task.status = KIVO_TASK_STATUS_ERROR;
    task.error_msg = error_message(r);
    remove_drop_in(r, false);
    return false;
  }
  KLOG_INFO("self-update to %s on trial until %lld (%lld s), %s kept", r.new_version.c_str(),
            static_cast<long long>(r.deadline), static_cast<long long>(r.confirm_seconds),
            r.old_version.c_str());
  return true;
}

kivo_self_update_turn kivo_self_update_task(kivo_task &task) {
  if (!task.app_name || *task.app_name != KIVO_MAIN_APP_NAME) {
    return kivo_self_update_turn::none;
  }
  const std::string conf = conf_dir();
  if (!kivo_path_exists(record_path(conf), false)) {
    return kivo_self_update_turn::none;
  }
  unique_fd lk = lock_trial(conf);
  const std::optional<trial_record> r = load_record(conf);
  if (!r) {
    return kivo_self_update_turn::none;
  }
  const bool ended = r->state == STATE_CONFIRMED || r->state == STATE_ROLLED_BACK;
  if (r->task_id != task.id) {
    if (ended && kivo_list_find_node(kivo_pending_task_list.get(), KIVO_TASK_FIND_BY_ID,
                                     &r->task_id, false) == nullptr) {
      // Its task was finished before the record went.
      (void)unlink(record_path(conf).c_str());
      return kivo_self_update_turn::none;
    }
    return kivo_self_update_turn::wait;
  }
  if (!ended) {
    return kivo_self_update_turn::wait;
  }
  if (r->state == STATE_CONFIRMED) {
    task.status = KIVO_TASK_STATUS_INSTALLED;
  } else {
    task.status = KIVO_TASK_STATUS_ERROR;
    task.error_msg = error_message(*r);
    KLOG_ERROR("task ID: %d, %s", task.id, task.error_msg->c_str());
  }
  return kivo_self_update_turn::ended;
}

void kivo_self_update_forget() {
  const std::string conf = conf_dir();
  unique_fd lk = lock_trial(conf);
  if (unlink(record_path(conf).c_str()) != 0 && errno != ENOENT) {
    KLOG_ERROR("self-update record %s cannot be removed: %s", record_path(conf).c_str(),
               strerror(errno));
  }
}

void kivo_self_update_check_done(bool accepted, const std::string &failure) {
  std::string trial;
  {
    std::lock_guard g(candidate_mutex);
    trial = candidate;
  }
  if (trial.empty()) {
    return;
  }
  const std::string conf = conf_dir();
  unique_fd lk = lock_trial(conf);
  std::optional<trial_record> r = load_record(conf);
  if (!r || r->trial != trial || r->state != STATE_TRIAL) {
    std::lock_guard g(candidate_mutex);
    candidate.clear();
    return;
  }
  if (!accepted) {
    r->last_failure = "update check failed: " + failure;
    (void)save_record(conf, *r);
    return;
  }
  r->state = STATE_CONFIRMED;
  if (!save_record(conf, *r)) {
    return;  // the next accepted check tries again
  }
  {
    std::lock_guard g(candidate_mutex);
    candidate.clear();
  }
  KLOG_INFO("self-update to %s confirmed", r->new_version.c_str());
  remove_drop_in(*r, true);
  kivo_task_processor_wake();
}

json_ptr kivo_self_update_status(const std::string &config_dir) {
  const std::optional<trial_record> r = load_record(config_dir);
  if (!r) {
    return nullptr;
  }
  json_ptr o(json_object());
  if (!o || !kivo_json_set_string(o.get(), "state", r->state) ||
      !kivo_json_set_string(o.get(), "old_version", r->old_version) ||
      !kivo_json_set_string(o.get(), "new_version", r->new_version) ||
      !kivo_json_set_integer(o.get(), "task_id", r->task_id) ||
      !kivo_json_set_integer(o.get(), "deadline", r->deadline) ||
      !kivo_json_set_string(o.get(), "last_failure", r->last_failure) ||
      !kivo_json_set_string(o.get(), "reason", r->reason)) {
    return nullptr;
  }
  return o;
}

std::string kivo_self_update_status_line(const json_t *trial, int64_t now) {
  auto text = [trial](const char *key) { return text_of(trial, key); };
  const int64_t deadline_at = kivo_json_get_integer(trial, "deadline");
  char when[32] = "-";
  const auto deadline = static_cast<time_t>(deadline_at);
  struct tm tm_buf {};
  if (localtime_r(&deadline, &tm_buf) != nullptr) {
    (void)strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm_buf);
  }
  std::string line = "self-update: " + text("state") + ", " + text("old_version") + " -> " +
                     text("new_version") + ", task " +
                     std::to_string(kivo_json_get_integer(trial, "task_id")) + ", deadline " + when;
  if (text("state") == STATE_TRIAL) {
    line += " (in " + std::to_string(deadline_at - now) + " s)";
  }
  if (!text("last_failure").empty()) {
    line += ", last failure: " + kivo_shown(text("last_failure"));
  }
  if (!text("reason").empty()) {
    line += ", " + kivo_shown(text("reason"));
  }
  return line;
}

int kivo_self_update_restore_main(int argc, char **argv) {
  std::string conf;
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--config_path") == 0 && i + 1 < argc) {
      conf = argv[++i];
    } else {
      words.emplace_back(argv[i]);
    }
  }
  const std::string mode = words.empty() ? "" : words[0];
  if (conf.empty() || (mode != "start" && mode != "rollback" && mode != "confirm" &&
                       (mode != "deadline" || words.size() < 2))) {
    (void)fprintf(stderr, "Usage: %s %s --config_path DIR deadline TRIAL|start|rollback|confirm\n",
                  argv[0], KIVO_SELF_UPDATE_RESTORE_WORD);
    return 1;
  }
  libkivo_log_init(1, 1, conf.c_str(), "kivo_updater.log");
  unique_fd lk = lock_trial(conf);
  std::optional<trial_record> r = load_record(conf);
  const bool on = r && (r->state == STATE_TRIAL || r->state == STATE_ROLLING_BACK);
  int status = 0;
  bool restart = false;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  if (!on || (mode == "deadline" && r->trial != words[1])) {
    if (mode == "rollback" || mode == "confirm") {
      (void)fprintf(stderr, "no self-update trial is on in %s\n", conf.c_str());
      status = 1;
    }
  } else if (mode == "confirm") {
    if (r->state == STATE_TRIAL) {
      r->state = STATE_CONFIRMED;
      r->reason = "confirmed by hand";
      if (save_record(conf, *r)) {
        KLOG_INFO("self-update to %s confirmed (by hand)", r->new_version.c_str());
        remove_drop_in(*r, true);
      } else {
        status = 1;
      }
    } else {
      (void)fprintf(stderr, "the trial is being rolled back already\n");
      status = 1;
    }
  } else if (mode == "rollback") {
    roll_back(conf, *r, r->state == STATE_ROLLING_BACK ? r->reason : "rolled back by hand");
    restart = true;
  } else if (r->state == STATE_ROLLING_BACK) {
    roll_back(conf, *r, r->reason);  // an interrupted rollback
    restart = mode != "start";
  } else if (mode == "deadline") {
    if (now + 1 >= r->deadline) {
      roll_back(conf, *r, no_check_reason(*r));
      restart = true;
    }
  } else {  // start: runs before every start of the service
    ++r->starts;
    const int64_t exits = r->starts - 1;
    if (exits >= KIVO_SELF_UPDATE_EXITS_MAX) {
      roll_back(conf, *r, "exited " + std::to_string(exits) + " times");
    } else if (now >= r->deadline) {
      roll_back(conf, *r, no_check_reason(*r));
    } else if (save_record(conf, *r)) {
      if (const std::string why = arm_timer(conf, *r, r->deadline - now); !why.empty()) {
        KLOG_WARN("self-update: %s", why.c_str());
      }
    }
  }
  if (r && r->state == STATE_ROLLED_BACK) {
    remove_drop_in(*r, mode != "start");
  }
  lk.reset();
  if (restart && r) {
    restart_service(*r);
  }
  libkivo_log_record();
  return status;
}
