#include "kivo_app.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "kivo_config.h"
#include "kivo_file.h"
#include "kivo_json.h"
#include "kivo_lock.h"
#include "kivo_package.h"
#include "libkivo_log.h"

kivo_list_ptr<kivo_app> kivo_app_list;  // guarded by its own mutex

namespace {

struct flag_name {
  int32_t bit;
  const char *upper;
  const char *lower;
};
// Serves both directions: "hold" and "HOLD" both read as 2, while 2 is written as "HOLD".
// APP_FLAG_INVALID has no row, so it can never come from a known name.
constexpr flag_name flag_names[] = {
    {APP_FLAG_REINSTREQ, "REINSTREQ", "reinstreq"},
    {APP_FLAG_HOLD, "HOLD", "hold"},
    {APP_FLAG_NOPRUNE, "NOPRUNE", "noprune"},
    {APP_FLAG_PRESERVE_CONF, "PRESERVE_CONF", "preserve_conf"},
    {APP_FLAG_CUSTOM, "CUSTOM", "custom"},
    {APP_FLAG_NOFLAG, "NOFLAG", "noflag"},
};

// Bits written to "flags", in this order; bit 16 has no name and is written as "NOFLAG".
constexpr int32_t written_bits[] = {1, 2, 4, 8, 16, 32};

// Maps any index to 0..2. In C++ the remainder keeps the sign of the dividend, so -2 % 3 is -2;
// adding 3 and reducing again gives 1.
int32_t ring(int32_t index) { return ((index % 3) + 3) % 3; }

// Frees the package of (NAME, VERSION), every app's link to it cleared first. Caller holds the
// package list and the app list mutexes.
void drop_package(const char *name, const char *version) {
  // Only the relinking depends on a record being found; the removal below is called either way.
  if (const kivo_package *package = kivo_package_find(name, version, false, false)) {
    kivo_app_relink_package(package, nullptr);
  }
  kivo_package_remove(name, version, false, false);
}

// Builds the apps.json object of one record; none on any failure (no message) except a failed
// allocation of the object itself (ERROR "json_object failed"). Keys and flag names are ASCII
// literals; names and versions are checked as UTF-8 by jansson.
json_ptr app_to_json(const kivo_app &app) {
  json_ptr object(json_object());
  if (!object) {
    KLOG_ERROR("json_object failed");
    return nullptr;
  }
  // A record without a name or version yields no object, which makes kivo_set_app_config give up
  // before writing, so the previous file stays.
  if (app.name.empty() || app.version.empty()) {
    return nullptr;
  }
  json_t *o = object.get();
  // is_main is written only when true, and the loader reads a missing key as false. json_string
  // returns null for invalid UTF-8 and the setter then reports failure, so one check covers both.
  if ((app.is_main && json_object_set_new_nocheck(o, "is_main", json_true()) != 0) ||
      json_object_set_new_nocheck(o, "name", json_string(app.name.c_str())) != 0 ||
      json_object_set_new_nocheck(o, "version", json_string(app.version.c_str())) != 0) {
    return nullptr;
  }
  json_ptr history(json_array());
  json_ptr flags(json_array());
  if (!history || !flags) {
    return nullptr;
  }
  for (const std::string &version : kivo_app_history(app)) {
    if (json_array_append_new(history.get(), json_string(version.c_str())) != 0) {
      return nullptr;
    }
  }
  // One entry per set bit: flags 10 (2 + 8) becomes "HOLD", "PRESERVE_CONF".
  for (int32_t bit : written_bits) {
    if ((app.flags & bit) != 0 &&
        json_array_append_new(flags.get(), json_string_nocheck(app_flag_int_to_str(bit))) != 0) {
      return nullptr;
    }
  }
  // Keeps the array from being empty when no bit was written; "NOFLAG" reads back as 0 and so adds
  // nothing.
  if (json_array_size(flags.get()) == 0 &&
      json_array_append_new(flags.get(), json_string_nocheck("NOFLAG")) != 0) {
    return nullptr;
  }
  // The setter takes over the reference even when it fails, hence release(). If the first call
  // fails, the second is not evaluated and flags is still freed by its own pointer.
  if (json_object_set_new_nocheck(o, "history_version", history.release()) != 0 ||
      json_object_set_new_nocheck(o, "flags", flags.release()) != 0) {
    return nullptr;
  }
  return object;
}

// Builds a record from one element of "apps"; none (after an ERROR) when its names are unsafe.
std::unique_ptr<kivo_app> app_from_json(const json_t *element) {
  // The values are borrowed from the parsed document, so the record copies the strings and can
  // outlive it.
  const json_t *name = json_object_get(element, "name");
  const json_t *version = json_object_get(element, "version");
  if (!kivo_name_is_safe("app", json_string_value(name)) ||
      !kivo_name_is_safe("version", json_string_value(version))) {
    return nullptr;
  }
  auto app = std::make_unique<kivo_app>();
  app->is_main = json_is_true(json_object_get(element, "is_main"));
  app->name = json_string_value(name);
  app->version = json_string_value(version);
  const json_t *history = json_object_get(element, "history_version");
  // A missing or non-array history has size 0 and leaves the slots empty. history_index stays 0,
  // which fits the file's newest-first order.
  for (size_t i = 0; i < 3 && i < json_array_size(history); ++i) {
    const char *entry = json_string_value(json_array_get(history, i));
    if (entry != nullptr && kivo_name_is_safe("version", entry)) {
      app->history_version[i] = entry;
    }
  }
  const json_t *flags = json_object_get(element, "flags");
  for (size_t i = 0; i < json_array_size(flags); ++i) {
    const char *entry = json_string_value(json_array_get(flags, i));
    if (entry == nullptr) {
      continue;
    }
    const int32_t bit = app_flag_str_to_int(entry);
    // APP_FLAG_INVALID is 33, which is 32 + 1; merging it in would set CUSTOM and REINSTREQ for an
    // unknown name.
    if (bit != APP_FLAG_INVALID) {
      app->flags |= bit;
    }
  }
  return app;
}

// The separator goes before each entry except the first, so there is no trailing comma and an
// empty vector adds nothing.
void append_entries(kivo_dynamic_buffer *b, const std::vector<std::string> &entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    kivo_dynamic_buffer_appendf(b, "%s\t\t%s", i == 0 ? "" : ",\n", entries[i].c_str());
  }
}

}  // namespace

int kivo_app_init() {
  kivo_list_ops<kivo_app> ops;
  ops.free = kivo_app_free_func;
  ops.find = kivo_app_find_func;
  ops.print = kivo_app_print_func;
  kivo_app_list = kivo_list_create(ops);
  if (!kivo_app_list) {
    KLOG_ERROR("app list create failed");
    return -1;
  }
  return 0;
}

void kivo_app_destroy() { kivo_list_destroy(std::move(kivo_app_list)); }

std::unique_ptr<kivo_app> kivo_app_create_new(const char *name, const char *version,
                                              kivo_package *package) {
  if (name == nullptr || version == nullptr || !kivo_name_is_safe("app", name) ||
      !kivo_name_is_safe("version", version)) {
    return nullptr;
  }
  try {
    auto app = std::make_unique<kivo_app>();
    app->name = name;
    app->version = version;
    app->package = package;
    return app;
  } catch (const std::bad_alloc &) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "calloc");
    return nullptr;
  }
}

// Duplicate names are not checked; a second record would stay hidden behind the first in lookups
// by name. Without a list, APP is freed on return.
void kivo_app_list_add(std::unique_ptr<kivo_app> app, bool lock) {
  if (kivo_app_list && app) {
    kivo_list_tail_add(kivo_app_list.get(), std::move(app), lock);
  }
}

void kivo_app_remove(const char *name, bool lock) {
  if (!kivo_app_list || name == nullptr) {
    return;
  }
  // One lock spans lookup and removal, so the node cannot be freed by another thread in between;
  // both inner calls therefore pass false.
  auto lk = kivo_lock_if(kivo_app_list->mutex, lock);
  auto *node = kivo_list_find_node(kivo_app_list.get(), KIVO_APP_FIND_BY_NAME, name, false);
  if (node != nullptr) {
    kivo_list_remove_node(kivo_app_list.get(), node, false);
  }
}

kivo_app *kivo_app_find_by_name(const char *name, bool lock) {
  if (!kivo_app_list || name == nullptr) {
    return nullptr;
  }
  auto *node = kivo_list_find_node(kivo_app_list.get(), KIVO_APP_FIND_BY_NAME, name, lock);
  return node != nullptr ? node->data.get() : nullptr;
}

int32_t app_flag_str_to_int(const char *text) {
  if (text != nullptr) {
    for (const flag_name &f : flag_names) {
      if (strcmp(text, f.upper) == 0 || strcmp(text, f.lower) == 0) {
        return f.bit;
      }
    }
  }
  return APP_FLAG_INVALID;
}

// Expects a single bit: a combination such as 3 matches no row and gives "NOFLAG".
const char *app_flag_int_to_str(int32_t value) {
  for (const flag_name &f : flag_names) {
    if (f.bit == value) {
      return f.upper;
    }
  }
  return "NOFLAG";
}

bool kivo_app_flag_check(int32_t flags, int32_t flag) {
  if (flags == 0 && flag == 0) {
    return true;
  }
  // Stops APP_FLAG_INVALID from matching: 33 shares bits with REINSTREQ and CUSTOM.
  if (flag > APP_FLAG_CUSTOM) {
    return false;
  }
  return (flags & flag) != 0;
}

std::vector<std::string> kivo_app_history(const kivo_app &app) {
  std::vector<std::string> history;
  for (int32_t i = 0; i < 3; ++i) {
    // With history_index 2 and slots "639", "638", "640", the slots are read in the order 2, 0, 1,
    // giving 640, 639, 638.
    const std::string &slot = app.history_version[ring(app.history_index + i)];
    if (slot.empty()) {
      break;
    }
    history.push_back(slot);
  }
  return history;
}

int kivo_get_app_from_config() {
  const char *file = kivo_config_get_apps_json_file();
  if (file == nullptr || !kivo_app_list) {
    KLOG_ERROR("config file is null");
    return -1;
  }
  KLOG_INFO("geting app from config: %s", file);
  // Records of versions that no loaded app has installed go once the apps are known.
  struct drop_unclaimed {
    ~drop_unclaimed() { kivo_package_drop_unreadable(); }
  } drop;
  json_error_t error{};
  json_ptr root = kivo_json_load_file(file, &error);
  if (!root) {
    KIVO_LOG(kivo_path_exists(file, false) ? KIVO_LOG_ERROR : KIVO_LOG_INFO,
             "error: on line %d: %s", error.line, error.text);
    kivo_config_reset_apps_json_file();
    return -1;
  }
  if (!json_is_object(root.get())) {
    KLOG_ERROR("error: root is not a object");
    kivo_config_reset_apps_json_file();
    return -1;
  }
  const json_t *apps = json_object_get(root.get(), "apps");
  if (!json_is_array(apps)) {
    KLOG_ERROR("error: apps is not a array");
    kivo_config_reset_apps_json_file();
    return -1;
  }
  bool flagged = false;
  try {
    for (size_t i = 0; i < json_array_size(apps); ++i) {
      const json_t *element = json_array_get(apps, i);
      if (!json_is_object(element)) {
        continue;
      }
      std::unique_ptr<kivo_app> app = app_from_json(element);
      if (!app) {
        continue;
      }
      app->package = kivo_package_find(app->name.c_str(), app->version.c_str(), true, true);
      std::optional<std::string> unreadable;
      if (app->package == nullptr) {
        unreadable = kivo_package_unreadable_record(app->name, app->version);
      }
      if (unreadable) {
        // Its files stay where they are; only a reinstall makes the app whole again.
        KLOG_ERROR("package record %s of installed %s %s cannot be read: %s needs a reinstall",
                   unreadable->c_str(), app->name.c_str(), app->version.c_str(), app->name.c_str());
        app->flags |= APP_FLAG_REINSTREQ;
        flagged = true;
      } else if (app->package == nullptr) {
        KIVO_LOG(app->name == KIVO_MAIN_APP_NAME ? KIVO_LOG_INFO : KIVO_LOG_ERROR,
                 "package not found: %s %s", app->name.c_str(), app->version.c_str());
      }
      kivo_list_tail_add(kivo_app_list.get(), std::move(app), true);
    }
  } catch (const std::bad_alloc &) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "calloc");
    return -1;
  }
  if (flagged) {
    (void)kivo_set_app_config(true);
  }
  KLOG_INFO("get app from config success");
  return 0;
}

int kivo_set_app_config(bool lock) {
  const char *file = kivo_config_get_apps_json_file();
  if (file == nullptr || !kivo_app_list) {
    KLOG_ERROR("config file is null");
    return -1;
  }
  KLOG_INFO("seting app config: %s", file);
  json_ptr root(json_object());
  if (!root) {
    KLOG_ERROR("json_object failed");
    return -1;
  }
  json_ptr apps(json_array());
  if (!apps) {
    KLOG_ERROR("json_array failed");
    return -1;
  }
  auto lk = kivo_lock_if(kivo_app_list->mutex, lock);
  try {
    for (auto *n = kivo_app_list->head.get(); n != nullptr; n = n->next) {
      if (!n->data) {
        continue;
      }
      json_ptr object = app_to_json(*n->data);
      // Any failure returns before the file is touched, so a list is written completely or not at
      // all.
      if (!object || json_array_append_new(apps.get(), object.release()) != 0) {
        return -1;
      }
    }
  } catch (const std::bad_alloc &) {
    KLOG_ERROR("json_object failed");
    return -1;
  }
  if (json_object_set_new_nocheck(root.get(), "apps", apps.release()) != 0) {
    return -1;
  }
  // The mutex stays held across the write so that two saves never interleave.
  return kivo_config_write_json(file, root.get());
}

void kivo_app_history_version_del(const char *name, const char *version, bool remove_package,
                                  bool package_lock, bool lock) {
  if (!kivo_app_list || name == nullptr || version == nullptr) {
    return;
  }
  auto package_lk = kivo_package_list_lock(package_lock);
  auto lk = kivo_lock_if(kivo_app_list->mutex, lock);
  kivo_app *app = kivo_app_find_by_name(name, false);
  if (app == nullptr) {
    return;
  }
  auto &slots = app->history_version;
  int32_t victim = 0;
  // The empty test keeps an empty VERSION from matching an unused slot. If no slot matches,
  // nothing changes, and no package is removed even with REMOVE_PACKAGE.
  while (victim < 3 && (slots[victim].empty() || slots[victim] != version)) {
    ++victim;
  }
  if (victim == 3) {
    return;
  }
  if (remove_package) {
    const std::string removed = slots[victim];
    drop_package(name, removed.c_str());
  }
  // Turns the slot number into an age, 0 being the newest: slot 0 with history_index 2 gives
  // ring(-2) = 1, the second newest.
  const int32_t position = ring(victim - app->history_index);
  // Dropping the newest needs no moves: the start advances to the next entry, and the cleared slot
  // becomes the last one, where reading stops.
  if (position == 0) {
    slots[victim].clear();
    app->history_index = ring(app->history_index + 1);
    return;
  }
  // Closes the gap, since a reader stops at the first empty slot. Dropping 639 from 640, 639, 638
  // moves 638 up one place; the last slot is then cleared because a moved-from string has no
  // specified content.
  for (int32_t p = position; p < 2; ++p) {
    slots[ring(app->history_index + p)] = std::move(slots[ring(app->history_index + p + 1)]);
  }
  slots[ring(app->history_index + 2)].clear();
}

void kivo_app_version_update(kivo_app *app, const char *version, bool remove_package,
                             bool package_lock, bool lock) {
  if (!kivo_app_list || app == nullptr || version == nullptr) {
    return;
  }
  auto package_lk = kivo_package_list_lock(package_lock);
  auto lk = kivo_lock_if(kivo_app_list->mutex, lock);
  // Going back to an older version must not leave it both installed and in the history. From 640
  // with 639, 638, 637, a change to 638 first leaves 639, 637; the freed slot then takes 640 and
  // nothing is evicted. Its package is kept because that version is about to be installed.
  kivo_app_history_version_del(app->name.c_str(), version, false, false, false);
  // Stepping back one slot lands on the oldest entry when the ring is full, or on an empty slot
  // otherwise.
  app->history_index = app->history_index == 0 ? 2 : app->history_index - 1;
  std::string &slot = app->history_version[ring(app->history_index)];
  // The evicted package has to be dropped before the slot is overwritten, as its version is stored
  // nowhere else in the record.
  if (!slot.empty() && remove_package) {
    const std::string evicted = slot;
    drop_package(app->name.c_str(), evicted.c_str());
  }
  slot = app->version;
  app->version = version;
}

int kivo_app_check_main(bool lock, bool package_lock, bool sub_list_lock) {
  if (!kivo_app_list) {
    return -1;
  }
  KLOG_INFO("check main app");
  auto package_lk = kivo_package_list_lock(package_lock);
  // Looked up before the app list is taken: a sub-list's mutex comes before it.
  kivo_package *main_package =
      kivo_package_find(KIVO_MAIN_APP_NAME, KIVO_MAIN_APP_VERSION, false, sub_list_lock);
  auto lk = kivo_lock_if(kivo_app_list->mutex, lock);
  bool kept = false;
  for (auto *n = kivo_app_list->head.get(); n != nullptr;) {
    // Read before the body runs, because removing the node frees its link to the next one.
    auto *next = n->next.get();
    kivo_app *app = n->data.get();
    if (app != nullptr && app->is_main) {
      // The first main record with the right name wins; further main records, or ones under
      // another name, are removed from the list.
      if (!kept && app->name == KIVO_MAIN_APP_NAME) {
        kept = true;
        if (app->version != KIVO_MAIN_APP_VERSION) {
          kivo_app_version_update(app, KIVO_MAIN_APP_VERSION, true, false, false);
        }
        // Added to the existing bits, so a flag such as HOLD on the main app survives the check.
        app->flags |= APP_FLAG_PRESERVE_CONF;
      } else {
        kivo_list_remove_node(kivo_app_list.get(), n, false);
      }
    }
    n = next;
  }
  if (!kept) {
    std::unique_ptr<kivo_app> app =
        kivo_app_create_new(KIVO_MAIN_APP_NAME, KIVO_MAIN_APP_VERSION, main_package);
    if (!app) {
      KLOG_ERROR("create main app failed");
      return -1;
    }
    app->is_main = true;
    app->flags = APP_FLAG_PRESERVE_CONF;
    kivo_list_tail_add(kivo_app_list.get(), std::move(app), false);
    KLOG_INFO("add main app success");
  }
  // Runs even when nothing changed, with the mutex still held from above, so the file matches the
  // list just checked.
  kivo_set_app_config(false);
  return 0;
}

int kivo_app_list_print(bool lock) {
  if (!kivo_app_list) {
    return -1;
  }
  KLOG_INFO("app list:");
  kivo_list_print(kivo_app_list.get(), lock);
  return 0;
}

void kivo_app_free_func(kivo_app * /*app*/) {
  // The list releases the record and its strings; the linked package is not the app's.
}

bool kivo_app_find_func(int32_t kind, const void *key, const kivo_list_node<kivo_app> *node) {
  if (key == nullptr || node == nullptr || !node->data) {
    return false;
  }
  const kivo_app &app = *node->data;
  // KEY carries no type, so KIND alone decides how it is read; a mismatched pair would read the
  // wrong kind of memory.
  switch (kind) {
    case KIVO_APP_FIND_BY_NAME:
      return app.name == static_cast<const char *>(key);
    case KIVO_APP_FIND_BY_MAIN:
      return app.is_main == *static_cast<const bool *>(key);
    case KIVO_APP_FIND_BY_FLAGS:
      return (app.flags & *static_cast<const int32_t *>(key)) != 0;
    default:
      return false;
  }
}

void kivo_app_print_func(const kivo_app *app) {
  kivo_dynamic_buffer_ptr buffer = kivo_dynamic_buffer_init(1024);
  if (!buffer) {
    KLOG_ERROR("dynamic_buffer_init failed");
    return;
  }
  kivo_dynamic_buffer *b = buffer.get();
  kivo_dynamic_buffer_appendf(b, "{\n\tname: %s,\n\tversion: %s,\n\tflags: [\n", app->name.c_str(),
                              app->version.c_str());
  std::vector<std::string> flags;
  // Unlike the saved form, a record without flags prints an empty list, not "NOFLAG".
  for (int32_t bit : {APP_FLAG_REINSTREQ, APP_FLAG_HOLD, APP_FLAG_NOPRUNE, APP_FLAG_PRESERVE_CONF,
                      APP_FLAG_CUSTOM}) {
    if ((app->flags & bit) != 0) {
      flags.emplace_back(app_flag_int_to_str(bit));
    }
  }
  append_entries(b, flags);
  kivo_dynamic_buffer_append(b, "\n\t],\n\thistory_version: [\n");
  append_entries(b, kivo_app_history(*app));
  kivo_dynamic_buffer_append(b, "\n\t]");
  if (app->is_main) {
    kivo_dynamic_buffer_append(b, ",\n\tis_main: true");
  }
  kivo_dynamic_buffer_append(b, "\n}");
  KLOG_INFO("app: %s\n%s", app->name.c_str(), kivo_dynamic_buffer_data(b));
}

// Compares addresses only and takes no lock itself. A link left behind would dangle once the old
// record is freed.
void kivo_app_relink_package(const kivo_package *old_package, kivo_package *replacement) {
  if (!kivo_app_list || old_package == nullptr) {
    return;
  }
  for (auto *n = kivo_app_list->head.get(); n != nullptr; n = n->next) {
    if (n->data && n->data->package == old_package) {
      n->data->package = replacement;
    }
  }
}

void kivo_app_unlink_packages_of(const char *app_name) {
  if (!kivo_app_list || app_name == nullptr) {
    return;
  }
  for (auto *n = kivo_app_list->head.get(); n != nullptr; n = n->next) {
    // Reads the name through the link, so the package records must still be alive. The match is on
    // the package's app_name, not on the name of the record holding the link.
    if (n->data && n->data->package != nullptr && n->data->package->app_name == app_name) {
      n->data->package = nullptr;
    }
  }
}
