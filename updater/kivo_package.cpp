#include "kivo_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "kivo_config.h"
#include "kivo_curl.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_json.h"
#include "kivo_lock.h"
#include "kivo_option.h"
#include "libkivo_log.h"

kivo_list_ptr<kivo_package_sub_list> kivo_package_list;  // guarded by its own mutex

namespace {

// Version directories whose record the start-up scan could not read, until the app list claims
// or drops them. Guarded by unreadable_mutex (start-up, task processor thread).
struct unreadable_record {
  std::string app_name;
  std::string version;
  std::string file;
  std::string dir;
};
std::mutex unreadable_mutex;
std::vector<unreadable_record> unreadable;

using dir_ptr = kivo::c_handle<DIR, closedir>;

// The index of a name is its package type code, used in both directions: package_to_json indexes
// by code and kivo_package_type_str_to_int returns the index. A new type also needs the bounds 2
// and 3 in those functions raised.
const char *package_type_names[] = {"kpkg", "deb", "ipk"};

// Whether what stands at PATH (what a link there leads to, with FOLLOW) may be trusted as the
// daemon's own: owned by its user (root) and not writable by others. Logs ERROR naming WHAT, the
// owner and the mode when it is not.
bool trusted(const std::string &path, const char *what, bool follow = false) {
  struct stat st {};
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
    KLOG_ERROR("%s %s cannot be checked: %s", what, path.c_str(), strerror(errno));
    return false;
  }
  if (st.st_uid == geteuid() && (st.st_mode & S_IWOTH) == 0) {
    return true;
  }
  KLOG_ERROR(
      "%s %s not trusted, left alone: owner %u, mode %04o (it must be owned by root and "
      "not writable by others)",
      what, path.c_str(), static_cast<unsigned>(st.st_uid),
      static_cast<unsigned>(st.st_mode & 07777));
  return false;
}

// Whether NAME in a version directory is a transfer or a copy that can be made again: a partial
// download or the plain copy of a compressed data archive.
bool is_remade(std::string_view name) {
  return name.ends_with(".part") || name.ends_with(".plain");
}

// Returns a copy. Without an option record or a resolved package path the result is empty, not an
// error, so callers get no warning that the store is still unknown.
std::string store_path() {
  const auto *options = kivo_option_info.get();
  return options != nullptr && options->package_path ? *options->package_path : std::string();
}

// With the store at "/data/store", app "foo" and version "1.2" give "/data/store/foo/1.2". The
// same join serves saving, removal and the path getters, so they agree on the place; the scan in
// kivo_package_check_local builds the same layout by hand.
std::string version_dir(const std::string &app_name, const std::string &version) {
  return store_path() + "/" + app_name + "/" + version;
}

kivo_list_ptr<kivo_package> new_package_list() {
  kivo_list_ops<kivo_package> ops;
  ops.free = kivo_package_free_func;
  ops.find = kivo_package_find_func;
  ops.print = kivo_package_print_func;
  return kivo_list_create(ops);
}

// Takes no lock, so it can be used while the registry mutex is held; std::mutex is not recursive
// and a second lock on the same thread would hang.
kivo_list_node<kivo_package_sub_list> *sub_list_node(const char *app_name) {
  return kivo_list_find_node(kivo_package_list.get(), KIVO_PACKAGE_FIND_BY_NAME, app_name, false);
}

// LOCK concerns the sub-list's own mutex, not the registry's. Callers already holding that mutex
// must pass false.
kivo_list_node<kivo_package> *package_node(kivo_package_sub_list *sub_list, const char *version,
                                           bool lock) {
  return kivo_list_find_node(sub_list->packages.get(), KIVO_PACKAGE_FIND_BY_VERSION, version, lock);
}

void fill(char *buffer, size_t size, const std::string &text) {
  if (buffer != nullptr && size > 0) {
    (void)snprintf(buffer, size, "%s", text.c_str());
  }
}

// An inner archive: the recorded path for non-kpkg packages, else NAME in the version directory.
std::string archive_path(const kivo_package &p, const std::optional<std::string> &recorded,
                         const char *name) {
  // The package type alone decides: a kpkg ignores any recorded path, and a deb or ipk never falls
  // back to the version directory. Without a recorded path the latter yields the text "(null)", so
  // the caller's buffer is still filled.
  if (p.package_type != KIVO_PACKAGE_TYPE_KPKG) {
    return recorded ? *recorded : "(null)";
  }
  return version_dir(p.app_name, p.version) + "/" + name;
}

// Builds the kpkg_info.json object of PACKAGE; none when a member cannot be made.
json_ptr package_to_json(const kivo_package &p) {
  json_ptr root(json_object());
  if (!root) {
    KLOG_ERROR("json_object failed");
    return nullptr;
  }
  json_t *o = root.get();
  // The chain stops at the first member that cannot be made. Zero sizes and a zero install time
  // are left out, which loses nothing because package_from_json reads a missing number as 0. A
  // type code outside 0 to 2 is written as "kpkg" so that it cannot index past the name table.
  const bool ok =
      kivo_json_set_string(o, "app_name", p.app_name) &&
      kivo_json_set_string(o, "version", p.version) &&
      kivo_json_set_optional_string(o, "src", p.src) &&
      kivo_json_set_optional_string(o, "filename", p.filename) &&
      kivo_json_set_optional_string(o, "md5sum", p.md5sum) &&
      kivo_json_set_optional_string(o, "sha256sum", p.sha256sum) &&
      kivo_json_set_optional_string(o, "installation_path", p.installation_path) &&
      (p.size == 0 || kivo_json_set_integer(o, "size", static_cast<json_int_t>(p.size))) &&
      (p.unpacked_size == 0 ||
       kivo_json_set_integer(o, "unpacked_size", static_cast<json_int_t>(p.unpacked_size))) &&
      kivo_json_set_string(o, "data_type",
                           p.data_type == KIVO_PACKAGE_DATA_TYPE_URL ? "url" : "file") &&
      kivo_json_set_optional_string(o, "data_url", p.data_url) &&
      kivo_json_set_optional_string(o, "data_sha256sum", p.data_sha256sum) &&
      kivo_json_set_integer(o, "priority", p.priority) &&
      (p.installed_time == 0 || kivo_json_set_integer(o, "installed_time", p.installed_time)) &&
      kivo_json_set_optional_string(o, "architecture", p.architecture) &&
      kivo_json_set_optional_string(o, "section", p.section) &&
      kivo_json_set_string(o, "package_type",
                           p.package_type >= 0 && p.package_type <= 2
                               ? package_type_names[p.package_type]
                               : "kpkg") &&
      kivo_json_set_optional_string(o, "data_file", p.data_file) &&
      kivo_json_set_optional_string(o, "control_file", p.control_file) &&
      kivo_json_set_string_array(o, "preserve_paths", p.preserve_paths) &&
      kivo_json_set_string_array(o, "conflicting_apps", p.conflicting_apps);
  // The explicit move is needed because a conditional expression is not moved from implicitly. On
  // failure the half-built object is released with root.
  return ok ? std::move(root) : nullptr;
}

// Fills P from ROOT with the reader's checks; logs the first failed one and returns false.
bool package_from_json(const json_t *root, const char *file, const char *app_name,
                       const char *version, kivo_package &p) {
  const auto app = kivo_json_get_string(root, "app_name");
  if (!app || *app != app_name) {
    KLOG_ERROR("app_name invalid: %s", file);
    return false;
  }
  const auto ver = kivo_json_get_string(root, "version");
  if (!ver || *ver != version) {
    KLOG_ERROR("version invalid: %s", file);
    return false;
  }
  p.app_name = *app;
  p.version = *ver;
  if (!(p.src = kivo_json_get_string(root, "src"))) {
    KLOG_ERROR("src invalid: %s", file);
    return false;
  }
  if (!(p.filename = kivo_json_get_string(root, "filename"))) {
    KLOG_ERROR("filename invalid: %s", file);
    return false;
  }
  p.md5sum = kivo_json_get_string(root, "md5sum");
  p.sha256sum = kivo_json_get_string(root, "sha256sum");
  if (!p.md5sum && !p.sha256sum) {
    KLOG_ERROR("md5sum or sha256sum invalid: %s", file);
    return false;
  }
  if (!(p.installation_path = kivo_json_get_string(root, "installation_path"))) {
    KLOG_ERROR("installation_path invalid: %s", file);
    return false;
  }
  // A record written before manifests had their sizes checked: it may hold an installed
  // version's file list, so it is kept, its figure taken as unknown.
  if (const char *key = kivo_package_sizes_from_json(root, p)) {
    KLOG_WARN("%s out of range in %s: taken as 0", key, file);
  }
  const auto data_type = kivo_json_get_string(root, "data_type");
  p.data_type = data_type == "url" ? KIVO_PACKAGE_DATA_TYPE_URL : KIVO_PACKAGE_DATA_TYPE_FILE;
  if (p.data_type == KIVO_PACKAGE_DATA_TYPE_URL) {
    p.data_url = kivo_json_get_string(root, "data_url");
  }
  p.data_sha256sum = kivo_json_get_string(root, "data_sha256sum");
  p.priority = static_cast<int32_t>(json_integer_value(json_object_get(root, "priority")));
  p.installed_time = json_integer_value(json_object_get(root, "installed_time"));
  p.architecture = kivo_json_get_string(root, "architecture");
  p.section = kivo_json_get_string(root, "section");
  const auto type = kivo_json_get_string(root, "package_type");
  p.package_type = kivo_package_type_str_to_int(type ? type->c_str() : nullptr);
  p.data_file = kivo_json_get_string(root, "data_file");
  p.control_file = kivo_json_get_string(root, "control_file");
  p.preserve_paths = kivo_json_get_string_array(root, "preserve_paths");
  p.conflicting_apps = kivo_json_get_string_array(root, "conflicting_apps");
  return true;
}

void append_list(kivo_dynamic_buffer *b, const char *name,
                 const std::vector<std::optional<std::string>> &entries) {
  kivo_dynamic_buffer_appendf(b, "\t%s_count: %zu,\n\t%s: [\n", name, entries.size(), name);
  for (size_t i = 0; i < entries.size(); ++i) {
    // The separator is written before each entry except the first, so no comma follows the last
    // one. For "a" and "b" the count line says 2 and the entries appear as a, then a comma and a
    // new line, then b. A missing entry prints as empty text but still counts.
    kivo_dynamic_buffer_appendf(b, "%s\t\t%s", i == 0 ? "" : ",\n",
                                entries[i] ? entries[i]->c_str() : "");
  }
  kivo_dynamic_buffer_append(b, "\n\t],\n");
}

// Leaves the whole line out when the text is missing, whereas text_or_empty keeps the line with an
// empty value.
void append_optional(kivo_dynamic_buffer *b, const char *name,
                     const std::optional<std::string> &text) {
  if (text) {
    kivo_dynamic_buffer_appendf(b, "\t%s: %s,\n", name, text->c_str());
  }
}

const char *text_or_empty(const std::optional<std::string> &text) {
  return text ? text->c_str() : "";
}

}  // namespace

int kivo_package_init() {
  kivo_list_ops<kivo_package_sub_list> ops;
  ops.free = kivo_package_sub_list_free_func;
  ops.find = kivo_package_sub_list_find_func;
  ops.print = kivo_package_sub_list_print_func;
  kivo_package_list = kivo_list_create(ops);
  return kivo_package_list ? 0 : -1;
}

void kivo_package_list_destroy() { kivo_list_destroy(std::move(kivo_package_list)); }

// The mutex is held only as long as the returned guard lives, so keep it in a variable. While it
// is held, call the functions of this registry with lock false, and do not call
// kivo_package_load_from_conf, which always locks.
std::unique_lock<std::mutex> kivo_package_list_lock(bool lock) {
  if (!lock || !kivo_package_list) {
    return {};
  }
  return std::unique_lock(kivo_package_list->mutex);
}

// The lock covers the search only. The returned pointer is not owned by the caller and dies when
// the sub-list is removed, which also happens when its last package goes; to use it under
// protection, hold kivo_package_list_lock and pass false here.
kivo_package_sub_list *kivo_package_sub_list_find(const char *app_name, bool lock) {
  if (!kivo_package_list || app_name == nullptr) {
    return nullptr;
  }
  auto *node =
      kivo_list_find_node(kivo_package_list.get(), KIVO_PACKAGE_FIND_BY_NAME, app_name, lock);
  return node != nullptr ? node->data.get() : nullptr;
}

kivo_package_sub_list *kivo_package_add_sub_list(const char *app_name, bool lock) {
  if (!kivo_package_list || app_name == nullptr) {
    return nullptr;
  }
  KLOG_INFO("adding package sub list: %s", app_name);
  auto lk = kivo_lock_if(kivo_package_list->mutex, lock);
  if (sub_list_node(app_name) != nullptr) {
    return nullptr;
  }
  kivo_package_sub_list *added = nullptr;
  try {
    auto sub_list = std::make_unique<kivo_package_sub_list>();
    sub_list->app_name = app_name;
    sub_list->packages = new_package_list();
    if (!sub_list->packages) {
      return nullptr;
    }
    added = sub_list.get();
    kivo_list_tail_add(kivo_package_list.get(), std::move(sub_list), false);
  } catch (const std::bad_alloc &) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "calloc");
    return nullptr;
  }
  // The tail add reports its own allocation failure; the sub-list is then gone.
  if (kivo_package_list->tail == nullptr || kivo_package_list->tail->data.get() != added) {
    return nullptr;
  }
  if (lk.owns_lock()) {
    lk.unlock();
  }
  KLOG_INFO("added package sub list: %s", app_name);
  return added;
}

kivo_package *kivo_package_find(const char *app_name, const char *version, bool lock,
                                bool sub_lock) {
  if (!kivo_package_list || app_name == nullptr || version == nullptr) {
    return nullptr;
  }
  // The registry mutex stays held while the sub-list's mutex is taken, in the documented order, so
  // the sub-list cannot be removed during the search by a thread that locks the registry. Both are
  // released on return, and the pointer is valid only until the package is removed.
  auto lk = kivo_lock_if(kivo_package_list->mutex, lock);
  auto *sub = sub_list_node(app_name);
  if (sub == nullptr) {
    return nullptr;
  }
  auto *node = package_node(sub->data.get(), version, sub_lock);
  return node != nullptr ? node->data.get() : nullptr;
}

int kivo_package_add(std::unique_ptr<kivo_package> package, bool lock) {
  // App name and version become path components under the store, and removal deletes the directory
  // they form, so unsafe names are refused before the record can enter the registry.
  if (!kivo_package_list || !package || !kivo_name_is_safe("app", package->app_name.c_str()) ||
      !kivo_name_is_safe("version", package->version.c_str())) {
    return -1;
  }
  auto lk = kivo_lock_if(kivo_package_list->mutex, lock);
  auto *node = sub_list_node(package->app_name.c_str());
  // The sub-list is created with lock false because the registry mutex is already taken here or by
  // the caller.
  kivo_package_sub_list *sub_list =
      node != nullptr ? node->data.get()
                      : kivo_package_add_sub_list(package->app_name.c_str(), false);
  // A version already registered keeps its record; the new one is dropped, not merged or swapped
  // in.
  if (sub_list == nullptr || package_node(sub_list, package->version.c_str(), false) != nullptr) {
    return -1;
  }
  const kivo_package *added = package.get();
  kivo_list_tail_add(sub_list->packages.get(), std::move(package), false);
  const auto *tail = sub_list->packages->tail;
  // Success is judged by the tail: if it is not the record just handed over, the list could not
  // take it. The raw address was saved earlier because package is empty after the move.
  return tail != nullptr && tail->data.get() == added ? 0 : -1;
}

int kivo_package_remove(const char *app_name, const char *version, bool lock, bool sub_lock) {
  if (!kivo_package_list || app_name == nullptr || version == nullptr) {
    return -1;
  }
  auto lk = kivo_lock_if(kivo_package_list->mutex, lock);
  auto *sub = sub_list_node(app_name);
  if (sub == nullptr) {
    return -1;
  }
  kivo_list<kivo_package> *packages = sub->data->packages.get();
  {
    // The inner scope releases this mutex before the sub-list may be dropped below. The mutex
    // lives inside the packages list, so a guard still holding it would unlock freed memory.
    auto sub_lk = kivo_lock_if(packages->mutex, sub_lock);
    auto *node = package_node(sub->data.get(), version, false);
    if (node == nullptr) {
      return -1;
    }
    // The path is copied from the record before the node is removed, since removal frees the
    // strings it is built from.
    const std::string dir = version_dir(node->data->app_name, node->data->version);
    kivo_rmdir_async(dir.c_str());
    kivo_list_remove_node(packages, node, false);
  }
  // Dropping the emptied sub-list means an app is listed only while it has packages, and any
  // pointer to that sub-list is invalid afterwards.
  if (kivo_list_is_empty(packages)) {
    kivo_list_remove_node(kivo_package_list.get(), sub, false);
  }
  return 0;
}

int kivo_package_sub_list_remove(const char *app_name, bool lock, bool sub_lock) {
  if (!kivo_package_list || app_name == nullptr) {
    return -1;
  }
  auto lk = kivo_lock_if(kivo_package_list->mutex, lock);
  auto *sub = sub_list_node(app_name);
  if (sub == nullptr) {
    return -1;
  }
  {
    kivo_list<kivo_package> *packages = sub->data->packages.get();
    auto sub_lk = kivo_lock_if(packages->mutex, sub_lock);
    for (auto *n = packages->head.get(); n != nullptr; n = n->next) {
      const std::string dir = version_dir(n->data->app_name, n->data->version);
      KLOG_DEBUG("kivo_rmdir_async %s", dir.c_str());
      kivo_rmdir_async(dir.c_str());
      KLOG_DEBUG("kivo_rmdir_async end");
    }
  }
  kivo_list_remove_node(kivo_package_list.get(), sub, false);
  return 0;
}

void kivo_package_get_path(const kivo_package *package, char *buffer, size_t size) {
  if (package != nullptr) {
    fill(buffer, size, version_dir(package->app_name, package->version));
  }
}

void kivo_package_get_package_file(const kivo_package *package, char *buffer, size_t size) {
  if (package != nullptr) {
    fill(buffer, size,
         version_dir(package->app_name, package->version) + "/" +
             (package->filename ? *package->filename : "(null)"));
  }
}

void kivo_package_get_file_list_file(const kivo_package *package, char *buffer, size_t size) {
  if (package != nullptr) {
    fill(buffer, size, version_dir(package->app_name, package->version) + "/file_list.txt");
  }
}

void kivo_package_get_data_file(const kivo_package *package, char *buffer, size_t size) {
  if (package != nullptr) {
    fill(buffer, size, archive_path(*package, package->data_file, "data.tar"));
  }
}

void kivo_package_get_control_file(const kivo_package *package, char *buffer, size_t size) {
  if (package != nullptr) {
    fill(buffer, size, archive_path(*package, package->control_file, "control.tar"));
  }
}

const char *kivo_package_sizes_from_json(const json_t *root, kivo_package &p) {
  const char *refused = nullptr;
  for (const auto &[key, field] :
       {std::pair{"size", &p.size}, std::pair{"unpacked_size", &p.unpacked_size}}) {
    const auto value = kivo_json_get_size(root, key);
    *field = value.value_or(0);
    if (!value && refused == nullptr) {
      refused = key;
    }
  }
  return refused;
}

int32_t kivo_package_type_str_to_int(const char *text) {
  if (text != nullptr) {
    for (int32_t i = 0; i < 3; ++i) {
      // The match is exact and case-sensitive: "deb" gives 1, while "DEB" falls through to kpkg.
      if (strcmp(text, package_type_names[i]) == 0) {
        return i;
      }
    }
  }
  return KIVO_PACKAGE_TYPE_KPKG;
}

void kivo_package_list_print(bool lock) {
  if (!kivo_package_list) {
    return;
  }
  KLOG_INFO("package list:");
  kivo_list_print(kivo_package_list.get(), lock);
}

void kivo_package_free_func(kivo_package * /*package*/) {
  // The list releases the record; its strings and arrays go with it.
}

bool kivo_package_find_func(int32_t kind, const void *key,
                            const kivo_list_node<kivo_package> *node) {
  if (key == nullptr || node == nullptr || !node->data) {
    return false;
  }
  const char *text = static_cast<const char *>(key);
  // The kind selects which field the key is compared with, and an unknown kind matches nothing.
  // Within one sub-list the packages share an app name, so only the version tells them apart.
  switch (kind) {
    case KIVO_PACKAGE_FIND_BY_NAME:
      return node->data->app_name == text;
    case KIVO_PACKAGE_FIND_BY_VERSION:
      return node->data->version == text;
    default:
      return false;
  }
}

void kivo_package_print_func(const kivo_package *p) {
  // The record is gathered in one buffer and logged with a single call, so its lines form one
  // message.
  kivo_dynamic_buffer_ptr buffer = kivo_dynamic_buffer_init(1024);
  if (!buffer) {
    KLOG_ERROR("dynamic_buffer_init failed");
    return;
  }
  kivo_dynamic_buffer *b = buffer.get();
  kivo_dynamic_buffer_appendf(b,
                              "{\n\tapp_name: %s,\n\tversion: %s,\n\tfilename: %s,\n"
                              "\tinstallation_path: %s,\n\tsrc: %s,\n",
                              p->app_name.c_str(), p->version.c_str(), text_or_empty(p->filename),
                              text_or_empty(p->installation_path), text_or_empty(p->src));
  append_optional(b, "md5sum", p->md5sum);
  append_optional(b, "sha256sum", p->sha256sum);
  if (p->size != 0) {
    kivo_dynamic_buffer_appendf(b, "\tsize: %" PRIu64 ",\n", p->size);
  }
  if (p->unpacked_size != 0) {
    kivo_dynamic_buffer_appendf(b, "\tunpacked_size: %" PRIu64 ",\n", p->unpacked_size);
  }
  const bool url = p->data_type == KIVO_PACKAGE_DATA_TYPE_URL;
  kivo_dynamic_buffer_appendf(b, "\tdata_type: %s,\n", url ? "url" : "file");
  if (url) {
    kivo_dynamic_buffer_appendf(b, "\tdata_url: %s,\n", text_or_empty(p->data_url));
  }
  kivo_dynamic_buffer_appendf(b, "\tpriority: %d,\n", p->priority);
  if (p->installed_time != 0) {
    kivo_dynamic_buffer_appendf(b, "\tinstalled_time: %" PRId64 ",\n", p->installed_time);
  }
  append_optional(b, "architecture", p->architecture);
  append_optional(b, "section", p->section);
  append_optional(b, "data_file", p->data_file);
  append_optional(b, "control_file", p->control_file);
  append_list(b, "preserve_paths", p->preserve_paths);
  append_list(b, "conflicting_apps", p->conflicting_apps);
  kivo_dynamic_buffer_append(b, "}");
  KLOG_INFO("package: %s, %s\n%s", p->app_name.c_str(), p->version.c_str(),
            kivo_dynamic_buffer_data(b));
}

void kivo_package_sub_list_free_func(kivo_package_sub_list *sub_list) {
  // Destroying the packages list frees the app's records.
  kivo_list_destroy(std::move(sub_list->packages));
}

bool kivo_package_sub_list_find_func(int32_t kind, const void *key,
                                     const kivo_list_node<kivo_package_sub_list> *node) {
  // The kind and null tests come first, so the key and the node's data are read only when present.
  // Searching sub-lists by version matches nothing.
  return kind == KIVO_PACKAGE_FIND_BY_NAME && key != nullptr && node != nullptr && node->data &&
         node->data->app_name == static_cast<const char *>(key);
}

void kivo_package_sub_list_print_func(const kivo_package_sub_list *sub_list) {
  KLOG_INFO("package_sub_list: %s:", sub_list->app_name.c_str());
  // The sub-list's mutex is taken here whatever flag kivo_package_list_print received, so no
  // caller may hold a sub-list mutex while printing.
  kivo_list_print(sub_list->packages.get(), true);
}

// The package need not be registered: the registry must exist, but it is neither searched nor
// changed. A record can therefore be saved before or after kivo_package_add.
int kivo_package_save_to_config(const kivo_package *package) {
  if (package == nullptr || !kivo_package_list || package->app_name.empty() ||
      package->version.empty()) {
    return -1;
  }
  if (!kivo_name_is_safe("app", package->app_name.c_str()) ||
      !kivo_name_is_safe("version", package->version.c_str())) {
    return -1;
  }
  const std::string dir = version_dir(package->app_name, package->version);
  KLOG_INFO("saving package to config: %s", dir.c_str());
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    kivo_mkdir_recursive(dir.c_str(), 0755);
  }
  const std::string file = dir + "/" + KIVO_PACKAGE_INFO_FILE;
  // The whole object is built before the file is written, so a member that cannot be made ends the
  // save with the old file untouched.
  json_ptr root = package_to_json(*package);
  if (!root) {
    return -1;
  }
  if (kivo_config_write_json(file.c_str(), root.get()) != 0) {
    return -1;
  }
  KLOG_INFO("save package to config success");
  return 0;
}

int kivo_package_load_from_conf(const char *file, const char *app_name, const char *version) {
  if (file == nullptr || app_name == nullptr || version == nullptr || !kivo_package_list) {
    return -1;
  }
  json_error_t error{};
  json_ptr root = kivo_json_load_file(file, &error);
  if (!root) {
    KLOG_ERROR("json_load_file failed: %s", file);
    return -1;
  }
  if (!json_is_object(root.get())) {
    KLOG_ERROR("json_is_object failed: %s", file);
    return -1;
  }
  std::unique_ptr<kivo_package> package;
  try {
    package = std::make_unique<kivo_package>();
    if (!package_from_json(root.get(), file, app_name, version, *package)) {
      return -1;
    }
  } catch (const std::bad_alloc &) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "calloc");
    return -1;
  }
  std::lock_guard lk(kivo_package_list->mutex);
  if (kivo_package_add(std::move(package), false) != 0) {
    KLOG_ERROR("add package failed: %s", file);
    return -1;
  }
  return 0;
}

std::optional<std::string> kivo_package_unreadable_record(const std::string &app_name,
                                                          const std::string &version) {
  std::lock_guard lk(unreadable_mutex);
  for (auto it = unreadable.begin(); it != unreadable.end(); ++it) {
    if (it->app_name == app_name && it->version == version) {
      std::string file = it->file;
      unreadable.erase(it);
      return file;
    }
  }
  return std::nullopt;
}

void kivo_package_drop_unreadable() {
  std::lock_guard lk(unreadable_mutex);
  for (const auto &u : unreadable) {
    KLOG_ERROR("load package config file %s failed, removing dir %s", u.file.c_str(),
               u.dir.c_str());
    kivo_rmdir_async(u.dir.c_str());
  }
  unreadable.clear();
}

int kivo_package_check_local() {
  KLOG_INFO("checking local packages");
  const std::string store = store_path();
  dir_ptr top(opendir(store.c_str()));
  if (!top) {
    if (errno != ENOENT) {
      KLOG_ERROR("opendir %s failed", store.c_str());
      return -1;
    }
    KLOG_ERROR("package path not exist, creating it");
    if (mkdir(store.c_str(), 0755) != 0) {
      KLOG_ERROR("mkdir %s failed", store.c_str());
      return -1;
    }
    return 0;
  }
  // A store that someone else could write to holds nothing the daemon may take as its own. The
  // store's own path is the operator's (it may lead through a link); below it nothing is followed.
  if (!trusted(store, "package store", true)) {
    return -1;
  }
  while (const dirent *app = readdir(top.get())) {
    if (app->d_type != DT_DIR || strcmp(app->d_name, ".") == 0 || strcmp(app->d_name, "..") == 0) {
      continue;
    }
    const std::string app_dir = store + "/" + app->d_name;
    if (!trusted(app_dir, "package directory")) {
      continue;
    }
    dir_ptr versions(opendir(app_dir.c_str()));
    if (!versions) {
      KLOG_ERROR("opendir %s failed", app_dir.c_str());
      continue;
    }
    while (const dirent *ver = readdir(versions.get())) {
      if (ver->d_type != DT_DIR || strcmp(ver->d_name, ".") == 0 ||
          strcmp(ver->d_name, "..") == 0) {
        continue;
      }
      const std::string dir = app_dir + "/" + ver->d_name;
      const std::string file = dir + "/" + KIVO_PACKAGE_INFO_FILE;
      if (!trusted(dir, "package directory") ||
          (access(file.c_str(), F_OK) == 0 && !trusted(file, "package record"))) {
        continue;
      }
      kivo_file_remove_stale(file.c_str());  // left by a write that a crash interrupted
      if (access(file.c_str(), F_OK) != 0) {
        KLOG_ERROR("package config file %s not exist, removing dir %s", file.c_str(), dir.c_str());
        kivo_rmdir_async(dir.c_str());
      } else if (kivo_package_load_from_conf(file.c_str(), app->d_name, ver->d_name) == 0) {
        KLOG_DEBUG("package config file %s loaded", file.c_str());
      } else {
        // Kept until the app list is loaded: an installed version's files are not dropped.
        std::lock_guard lk(unreadable_mutex);
        unreadable.push_back({app->d_name, ver->d_name, file, dir});
      }
    }
  }
  KLOG_INFO("checked local packages");
  return 0;
}

void kivo_package_tidy_version_dir(const std::string &app_name, const std::string &version) {
  if (!kivo_name_is_safe("app", app_name.c_str()) ||
      !kivo_name_is_safe("version", version.c_str())) {
    return;
  }
  const std::string app_dir = store_path() + "/" + app_name;
  const kivo::unique_fd app_fd(
      open(app_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!app_fd) {
    return;
  }
  const int version_fd =
      openat(app_fd.get(), version.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (version_fd < 0) {
    return;
  }
  dir_ptr d(fdopendir(version_fd));
  if (!d) {
    close(version_fd);
    return;
  }
  std::vector<std::string> remade;
  while (const dirent *e = readdir(d.get())) {
    if (e->d_type == DT_REG && is_remade(e->d_name)) {
      remade.emplace_back(e->d_name);
    }
  }
  for (const std::string &name : remade) {
    if (unlinkat(dirfd(d.get()), name.c_str(), 0) == 0) {
      KLOG_INFO("removed %s/%s/%s", app_dir.c_str(), version.c_str(), name.c_str());
    }
  }
  d.reset();
  // Directories that still hold anything stay (ENOTEMPTY).
  if (unlinkat(app_fd.get(), version.c_str(), AT_REMOVEDIR) == 0) {
    KLOG_INFO("removed the empty version directory %s/%s", app_dir.c_str(), version.c_str());
    if (unlinkat(AT_FDCWD, app_dir.c_str(), AT_REMOVEDIR) == 0) {
      KLOG_INFO("removed the empty package directory %s", app_dir.c_str());
    }
  }
}
