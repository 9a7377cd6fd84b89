// Ed25519 signatures over a document's bytes: public keys read from a PEM file, a signature read
// from its one-line base64 text and checked against each key. No shared state: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Sizes of a raw Ed25519 public key and signature.
inline constexpr size_t KIVO_SIGNATURE_KEY_SIZE = 32;
inline constexpr size_t KIVO_SIGNATURE_SIZE = 64;

/// Largest key file read; a longer one is refused.
inline constexpr size_t KIVO_SIGNATURE_KEY_FILE_MAX = size_t{64} * 1024;

using kivo_signature_key = std::array<unsigned char, KIVO_SIGNATURE_KEY_SIZE>;
using kivo_signature = std::array<unsigned char, KIVO_SIGNATURE_SIZE>;

/// The Ed25519 public keys of the PEM text TEXT ("-----BEGIN PUBLIC KEY-----" blocks, in order;
/// other kinds of block are skipped). None, with the reason in REASON, when a public-key block
/// does not parse or holds another kind of key, or when there is no Ed25519 key at all.
[[nodiscard]] std::optional<std::vector<kivo_signature_key>> kivo_signature_keys_parse(
    std::string_view text, std::string &reason);
/// The same for the file PATH (opened close-on-exec, at most KIVO_SIGNATURE_KEY_FILE_MAX bytes);
/// REASON also names a file that cannot be read.
[[nodiscard]] std::optional<std::vector<kivo_signature_key>> kivo_signature_keys_load(
    const std::string &path, std::string &reason);

/// The signature of a signature file's text: one line of standard base64 (padded) of exactly
/// KIVO_SIGNATURE_SIZE bytes, one trailing "\n" allowed. None, with the reason in REASON, for
/// anything else (empty text, other characters, a second line, another length).
[[nodiscard]] std::optional<kivo_signature> kivo_signature_parse(std::string_view text,
                                                                 std::string &reason);

/// True when SIGNATURE is KEY's Ed25519 signature of the bytes of MESSAGE.
[[nodiscard]] bool kivo_signature_verify(const kivo_signature_key &key,
                                         const kivo_signature &signature, std::string_view message);
