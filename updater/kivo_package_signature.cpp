#include "kivo_package_signature.h"

#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_json.h"
#include "kivo_signature.h"
#include "libkivo_log.h"

namespace {

std::mutex key_mutex;  // leaf: guards key_state and keys
kivo_package_key_state key_state = kivo_package_key_state::none;
// Filled only in the usable state: a load that ends in either other state clears it under the same
// lock.
std::vector<kivo_signature_key> keys;

// Why a manifest verified by a key is still no package of APP at VERSION; "" when it is one.
std::string signed_content_fault(std::string_view manifest, const char *app, const char *version) {
  json_error_t error{};
  json_ptr root(json_loadb(manifest.data(), manifest.size(), 0, &error));
  if (!root || !json_is_object(root.get())) {
    return "the signed manifest is not a JSON object";
  }
  // A manifest signed for another package or version must not pass as this one (a replay).
  const auto name = kivo_json_get_string(root.get(), "app_name");
  if (!name || *name != app) {
    return "the signed manifest is for app \"" + kivo_shown(name.value_or("")) + "\"";
  }
  const auto ver = kivo_json_get_string(root.get(), "version");
  if (!ver || *ver != version) {
    return "the signed manifest is for version \"" + kivo_shown(ver.value_or("")) + "\"";
  }
  // MD5 alone can be forged: a signature over it would vouch for a package it does not bind.
  if (!kivo_json_get_string(root.get(), "sha256sum")) {
    return "the signed manifest has no sha256sum";
  }
  // An absent data_type compares unequal to "url", so such a manifest needs no data_sha256sum.
  if (kivo_json_get_string(root.get(), "data_type") == "url" &&
      !kivo_json_get_string(root.get(), "data_sha256sum")) {
    return "the signed manifest takes its data from data_url without a data_sha256sum";
  }
  return "";
}

}  // namespace

int kivo_package_key_load(const std::optional<std::string> &path) {
  std::string reason;
  std::optional<std::vector<kivo_signature_key>> loaded;
  if (path) {
    // Whoever may change the key file chooses what the node installs.
    struct stat st {};
    if (path->empty()) {
      reason = "no file named";
    } else if (stat(path->c_str(), &st) == 0 &&
               (st.st_uid != geteuid() || (st.st_mode & 022) != 0)) {
      char text[128];
      (void)snprintf(
          text, sizeof text,
          "it must be owned by root and writable by no one else; it has owner %u and mode "
          "%04o",
          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
      reason = text;
    } else {
      loaded = kivo_signature_keys_load(*path, reason);
    }
  }
  std::lock_guard lk(key_mutex);
  if (!path) {
    key_state = kivo_package_key_state::none;
    keys.clear();
    return 0;
  }
  if (!loaded) {
    KLOG_ERROR("package key %s is unusable (%s): every install task is refused",
               kivo_shown(*path).c_str(), reason.c_str());
    key_state = kivo_package_key_state::unusable;
    keys.clear();
    return -1;
  }
  KLOG_INFO("package key %s read: %zu key(s); every package must be signed",
            kivo_shown(*path).c_str(), loaded->size());
  key_state = kivo_package_key_state::usable;
  keys = std::move(*loaded);
  return 0;
}

// The result is a snapshot: another thread may load a new key as soon as the lock is released.
kivo_package_key_state kivo_package_key_get() {
  std::lock_guard lk(key_mutex);
  return key_state;
}

bool kivo_package_key_refuses(const char *app, const char *version, std::string &error_msg) {
  if (kivo_package_key_get() != kivo_package_key_state::unusable) {
    return false;
  }
  KLOG_ERROR("package key unusable: install of %s %s refused", app, version);
  error_msg = KIVO_PACKAGE_KEY_UNUSABLE;
  return true;
}

int kivo_package_signature_check(std::string_view manifest,
                                 const std::optional<std::string> &signature, const char *app,
                                 const char *version, std::string &error_msg) {
  // Must run before key_mutex is taken below, since it locks that non-recursive mutex itself.
  if (kivo_package_key_refuses(app, version, error_msg)) {
    return -1;
  }
  std::vector<kivo_signature_key> trusted;
  {
    // State and keys are read under one lock so that they match, and verification then runs
    // without it. If a reload made the key unusable since the call above, the copy is empty and
    // the result is still -1.
    std::lock_guard lk(key_mutex);
    if (key_state == kivo_package_key_state::none) {
      return 0;
    }
    trusted = keys;
  }
  const std::string package = std::string(app) + " " + version;
  if (!signature || signature->empty()) {
    KLOG_ERROR("unsigned package: %s (no %s at its source)", package.c_str(),
               KIVO_PACKAGE_SIGNATURE_FILE);
    error_msg = "Unsigned package: " + package;
    return -1;
  }
  // An empty reason means success at the end, so a failed parse has to leave its explanation here.
  std::string reason;
  if (auto sig = kivo_signature_parse(*signature, reason)) {
    bool verified = false;
    for (const kivo_signature_key &key : trusted) {
      if (kivo_signature_verify(key, *sig, manifest)) {
        verified = true;
        break;
      }
    }
    reason = verified ? signed_content_fault(manifest, app, version)
                      : "no package key verifies the signature of the manifest";
  }
  if (reason.empty()) {
    KLOG_INFO("package signature verified: %s", package.c_str());
    return 0;
  }
  KLOG_ERROR("package signature invalid: %s: %s", package.c_str(), reason.c_str());
  // The task gets only this short message; the detailed reason goes to the log.
  error_msg = "Package signature invalid: " + package;
  return -1;
}
