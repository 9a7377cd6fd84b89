// Package manifest fetch: "kpkg_config.json" from the package source of an install task, checked
// and entered in the package registry.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "kivo_package.h"

/// Largest manifest accepted; a longer reply is cut off by the transport and the fetch fails.
inline constexpr size_t KIVO_PACKAGE_MANIFEST_MAX = size_t{16} * 1024 * 1024;

/// Checks the manifest TEXT (LENGTH bytes) for APP_NAME at VERSION and builds a package record
/// from it; IS_MAIN makes the record's installation path the daemon's install path. None after
/// one ERROR naming the first failed rule. Only reads its arguments; any thread.
[[nodiscard]] std::unique_ptr<kivo_package> kivo_package_config_parse(
    const char *text, size_t length, const char *app_name, const char *version, bool is_main);
/// Fetches the manifest of APP_NAME at VERSION from the package source SRC (a GET of
/// "SRC/packages/APP/VERSION/kpkg_config.json", no signature, 50 s), checks it, enters the record
/// in the package registry (replacing a record of the same version), writes its kpkg_info.json,
/// drops VERSION from the app's previous versions and saves apps.json. Returns the record, owned
/// by the registry, or none (nothing in the registries changed). With a package key
/// (kivo_package_signature.h) the signature "kpkg_config.json.sig" is fetched right after the
/// manifest and checked first; a refusal puts the task's message in ERROR_MSG (when given), which
/// is left alone on every other failure. A signed manifest and its signature are kept beside the
/// record file. LOCK: take the package list, sub-list and app list mutexes here, in that order
/// (kivo_lock_order.h). Task processor thread.
kivo_package *kivo_package_get_config_from_server(const char *app_name, const char *version,
                                                  const char *src, bool lock,
                                                  std::string *error_msg = nullptr);
