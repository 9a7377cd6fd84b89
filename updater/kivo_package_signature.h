// Signed packages: the fleet's package key named by the server settings' "package_key", and the
// check of a manifest against its signature "kpkg_config.json.sig" before its record is
// registered. Without a key every manifest is taken as it comes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// Name of the signature file beside the manifest, at the package source and in the store.
inline constexpr const char *KIVO_PACKAGE_SIGNATURE_FILE = "kpkg_config.json.sig";
/// Name under which a signed manifest is kept in the store, beside its signature.
inline constexpr const char *KIVO_PACKAGE_MANIFEST_FILE = "kpkg_config.json";

/// Task message of every install task while the key file named by the settings is unusable.
inline constexpr const char *KIVO_PACKAGE_KEY_UNUSABLE = "Package key unusable";

enum class kivo_package_key_state {
  none,      // no "package_key": manifests are not signed
  usable,    // at least one Ed25519 key: every manifest must be signed by one of them
  unusable,  // named but unreadable or without a key: every install is refused
};

/// Reads the key file PATH (none: no key) and makes it the package key, replacing the one before.
/// 0; -1 after an ERROR naming the file and why it is unusable (the state is then unusable).
/// Any thread; takes the key's own (leaf) mutex.
int kivo_package_key_load(const std::optional<std::string> &path);
/// The state of the package key. Any thread.
[[nodiscard]] kivo_package_key_state kivo_package_key_get();

/// True, after an ERROR naming APP and VERSION and with KIVO_PACKAGE_KEY_UNUSABLE in ERROR_MSG,
/// when the package key is unusable: the install is refused before anything is fetched.
[[nodiscard]] bool kivo_package_key_refuses(const char *app, const char *version,
                                            std::string &error_msg);

/// Checks MANIFEST (the bytes as served) of APP at VERSION against SIGNATURE, the text of its
/// signature file (none when the source has none), with the package key. 0 when the key is none,
/// or when a key verifies the signature and the signed manifest names APP and VERSION, has a
/// "sha256sum" and, when its data comes from "data_url", a "data_sha256sum". Otherwise -1 after
/// an ERROR with the reason, and ERROR_MSG is the task's message: "Unsigned package: APP VERSION"
/// (no or an empty signature), "Package signature invalid: APP VERSION" or "Package key unusable".
[[nodiscard]] int kivo_package_signature_check(std::string_view manifest,
                                               const std::optional<std::string> &signature,
                                               const char *app, const char *version,
                                               std::string &error_msg);
