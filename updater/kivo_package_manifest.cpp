#include "kivo_package_manifest.h"

#include <jansson.h>

#include <climits>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_app.h"
#include "kivo_curl.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_json.h"
#include "kivo_lock.h"
#include "kivo_option.h"
#include "kivo_package_signature.h"
#include "kivo_task_system.h"
#include "libkivo_log.h"

namespace {

constexpr size_t MANIFEST_URL_MAX = 1023;
constexpr int32_t MANIFEST_TIMEOUT = 50;

void set_error_msg(std::string *error_msg, const std::string &text) {
  if (error_msg != nullptr) {
    *error_msg = text;
  }
}

// GET of the file NAME of APP at VERSION at the package source SRC, with the manifest's header
// lines, time-out and size limit: the status (0 or -1 when nothing arrived, or the URL is too
// long), REPLY the body.
int64_t fetch_from_source(const char *src, const char *app, const char *version, const char *name,
                          std::optional<std::string> &reply) {
  const std::string url = std::string(src) + "/packages/" + kivo_url_escape_segment(app) + "/" +
                          kivo_url_escape_segment(version) + "/" + name;
  if (url.size() > MANIFEST_URL_MAX) {
    KLOG_ERROR("manifest url longer than %zu characters", MANIFEST_URL_MAX);
    return -1;
  }
  KLOG_INFO("url: %s", libkivo_log_peer_text(url).c_str());
  const std::string headers[] = {"Content-Type: application/json", "Cache-Control: no-cache"};
  return kivo_curl_cmd_dynamic_buffer("GET", url, headers, "", reply, MANIFEST_TIMEOUT,
                                      KIVO_PACKAGE_MANIFEST_MAX, kivo_task_stop_requested);
}

// Keeps the signed MANIFEST and its SIGNATURE beside the record file of PACKAGE, so that the
// package can be verified again later. A failure is only logged: the record was verified.
void keep_signed_manifest(const kivo_package &package, std::string_view manifest,
                          std::string_view signature) {
  char dir[PATH_MAX] = "";
  kivo_package_get_path(&package, dir, sizeof dir);
  for (const auto &[name, text] : {std::pair{KIVO_PACKAGE_MANIFEST_FILE, manifest},
                                   std::pair{KIVO_PACKAGE_SIGNATURE_FILE, signature}}) {
    const std::string path = std::string(dir) + "/" + name;
    if (kivo_file_replace(path.c_str(), text) != KIVO_FILE_OK) {
      KLOG_WARN("cannot keep %s", path.c_str());
    }
  }
}

}  // namespace

std::unique_ptr<kivo_package> kivo_package_config_parse(const char *text, size_t length,
                                                        const char *app_name, const char *version,
                                                        bool is_main) {
  json_error_t error{};
  json_ptr root(json_loadb(text, length, 0, &error));
  if (!root) {
    KLOG_ERROR("json_loadb failed: on line %d: %s", error.line, error.text);
    return nullptr;
  }
  if (!json_is_object(root.get())) {
    KLOG_ERROR("json_is_object failed: on line %d: %s", error.line, error.text);
    return nullptr;
  }
  const json_t *m = root.get();
  auto package = std::unique_ptr<kivo_package>(new (std::nothrow) kivo_package);
  if (!package) {
    kivo_report_no_memory("calloc");
    return nullptr;
  }
  auto name = kivo_json_get_string(m, "app_name");
  if (!name || app_name == nullptr || *name != app_name) {
    KLOG_ERROR("app_name invalid");
    return nullptr;
  }
  package->app_name = *name;
  auto ver = kivo_json_get_string(m, "version");
  if (!ver || version == nullptr || *ver != version) {
    KLOG_ERROR("version invalid");
    return nullptr;
  }
  package->version = *ver;
  // The file name becomes a path in the store: one safe component only.
  package->filename = kivo_json_get_string(m, "filename");
  if (!package->filename || !kivo_name_is_safe("package file", package->filename->c_str())) {
    KLOG_ERROR("filename invalid");
    return nullptr;
  }
  package->md5sum = kivo_json_get_string(m, "md5sum");
  package->sha256sum = kivo_json_get_string(m, "sha256sum");
  if (!package->md5sum && !package->sha256sum) {
    KLOG_ERROR("md5sum or sha256sum invalid");
    return nullptr;
  }
  if (is_main) {
    package->installation_path = kivo_option_info ? kivo_option_info->install_path : "";
  } else {
    package->installation_path = kivo_json_get_string(m, "installation_path");
    if (!package->installation_path) {
      KLOG_ERROR("installation_path invalid");
      return nullptr;
    }
    // A relative path would be taken from the daemon's working directory.
    if (!package->installation_path->empty() && package->installation_path->front() != '/') {
      KLOG_ERROR("installation_path is not absolute: %s",
                 kivo_escaped(*package->installation_path).c_str());
      return nullptr;
    }
  }
  // Both sizes enter the space checks unsigned: a negative one would wrap to room never needed.
  if (const char *key = kivo_package_sizes_from_json(m, *package)) {
    KLOG_ERROR("%s invalid: %lld", key, static_cast<long long>(kivo_json_get_integer(m, key)));
    return nullptr;
  }
  if (kivo_json_get_string(m, "data_type") == "url") {
    package->data_type = KIVO_PACKAGE_DATA_TYPE_URL;
    package->data_url = kivo_json_get_string(m, "data_url");
    if (!package->data_url) {
      KLOG_ERROR("data_url invalid");
      return nullptr;
    }
  }
  package->data_sha256sum = kivo_json_get_string(m, "data_sha256sum");
  package->priority = static_cast<int32_t>(kivo_json_get_integer(m, "priority"));
  package->architecture = kivo_json_get_string(m, "architecture");
  package->section = kivo_json_get_string(m, "section");
  auto type = kivo_json_get_string(m, "package_type");
  package->package_type = kivo_package_type_str_to_int(type ? type->c_str() : nullptr);
  package->preserve_paths = kivo_json_get_string_array(m, "preserve_paths");
  package->conflicting_apps = kivo_json_get_string_array(m, "conflicting_apps");
  return package;
}

kivo_package *kivo_package_get_config_from_server(const char *app_name, const char *version,
                                                  const char *src, bool lock,
                                                  std::string *error_msg) {
  if (app_name == nullptr || version == nullptr) {
    return nullptr;
  }
  if (src == nullptr || !kivo_name_is_safe("app", app_name) ||
      !kivo_name_is_safe("version", version)) {
    return nullptr;
  }
  std::string refusal;
  // With a key named but unusable nothing is fetched: no install can be checked.
  if (kivo_package_key_refuses(app_name, version, refusal)) {
    set_error_msg(error_msg, refusal);
    return nullptr;
  }
  const bool signed_only = kivo_package_key_get() == kivo_package_key_state::usable;
  KLOG_INFO("getting package config from server: %s %s", app_name, version);
  if (!signed_only && std::string_view(src).starts_with("http://")) {
    // Allowed: the package is checked against the manifest's digest. But the manifest itself
    // comes over the same unprotected path, so each such task is pointed out.
    KLOG_WARN(
        "package source of %s %s is plain HTTP (%s): manifest and package are not protected "
        "in transit",
        app_name, version, libkivo_log_peer_text(src).c_str());
  }
  std::optional<std::string> reply;
  const int64_t status = fetch_from_source(src, app_name, version, "kpkg_config.json", reply);
  if (status != 200 || !reply) {
    KLOG_DEBUG("Fail to connect to %s.", libkivo_log_peer_text(src).c_str());
    return nullptr;
  }
  KLOG_INFO("recv_buf:\n%s", libkivo_log_peer_text(*reply).c_str());
  // The signature is fetched at once with the manifest's limits, and checked before anything of
  // the manifest is registered.
  std::optional<std::string> signature;
  if (signed_only) {
    const int64_t sig_status =
        fetch_from_source(src, app_name, version, KIVO_PACKAGE_SIGNATURE_FILE, signature);
    if (sig_status == 404) {
      signature.reset();
    } else if (sig_status != 200 || !signature) {
      KLOG_DEBUG("Fail to connect to %s.", libkivo_log_peer_text(src).c_str());
      return nullptr;
    }
    if (kivo_package_signature_check(*reply, signature, app_name, version, refusal) != 0) {
      set_error_msg(error_msg, refusal);
      return nullptr;
    }
  }
  bool is_main = false;
  if (kivo_app_list) {
    auto app_lk = kivo_lock_if(kivo_app_list->mutex, lock);
    const kivo_app *app = kivo_app_find_by_name(app_name, false);
    is_main = app != nullptr && app->is_main;
  }
  std::unique_ptr<kivo_package> record =
      kivo_package_config_parse(reply->data(), reply->size(), app_name, version, is_main);
  if (!record) {
    return nullptr;
  }
  record->src = src;
  if (!kivo_package_list) {
    KLOG_ERROR("add package failed");
    return nullptr;
  }

  // Locks in the daemon's order (kivo_lock_order.h): package list, sub-list, app list.
  auto package_lk = kivo_package_list_lock(lock);
  kivo_package_sub_list *sub = kivo_package_sub_list_find(app_name, false);
  if (sub == nullptr) {
    sub = kivo_package_add_sub_list(app_name, false);
    if (sub == nullptr) {
      KLOG_ERROR("add package sub list failed");
      return nullptr;
    }
  }
  auto sub_lk = kivo_lock_if(sub->packages->mutex, lock);
  std::unique_lock<std::mutex> app_lk;
  if (kivo_app_list) {
    app_lk = kivo_lock_if(kivo_app_list->mutex, lock);
  }
  // A replaced record is kept until every app linked to it has moved to the new one (or, when
  // the new one cannot be added, to none): no app keeps a freed record.
  std::unique_ptr<kivo_package> replaced;
  auto *old =
      kivo_list_find_node(sub->packages.get(), KIVO_PACKAGE_FIND_BY_VERSION, version, false);
  if (old != nullptr) {
    KLOG_INFO("package %s %s exist", app_name, version);
    replaced = std::move(old->data);
    kivo_list_remove_node(sub->packages.get(), old, false);
  }
  kivo_package *added = record.get();
  const bool ok = kivo_package_add(std::move(record), false) == 0;
  if (replaced && kivo_app_list) {
    kivo_app_relink_package(replaced.get(), ok ? added : nullptr);
  }
  if (!ok) {
    KLOG_ERROR("add package failed");
    return nullptr;
  }
  kivo_package_save_to_config(added);
  if (signed_only) {
    keep_signed_manifest(*added, *reply, *signature);
  }
  if (kivo_app_list) {
    kivo_app_history_version_del(app_name, version, false, false, false);
    kivo_set_app_config(false);
  }
  return added;
}
