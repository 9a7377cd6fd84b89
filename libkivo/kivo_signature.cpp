/*
 * Public keys pass through OpenSSL's PEM reader and come out as raw 32-byte arrays, while a
 * signature line passes through a strict base64 decoder into a 64-byte array. Loading a key file
 * reads it into memory under a size cap and hands the text to the same parser. Verification builds
 * a fresh OpenSSL key from the raw bytes on each call, so no OpenSSL object outlives the function
 * that made it. The OpenSSL error queue belongs to the thread and is emptied after use, so a
 * failure here cannot be taken for one of a later caller.
 */
#include "kivo_signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kivo_handle.h"

namespace {

using pkey_ptr = kivo::c_handle<EVP_PKEY, EVP_PKEY_free>;
using bio_ptr = kivo::c_handle<BIO, BIO_free>;
using md_ctx_ptr = kivo::c_handle<EVP_MD_CTX, EVP_MD_CTX_free>;

constexpr std::string_view PUBLIC_KEY_BEGIN = "-----BEGIN PUBLIC KEY-----";

// The value of a base64 character, or -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Strict decoding of padded standard base64: none for any other character, a length that is not
// a multiple of 4, padding anywhere but at the end or bits left over in the last group.
std::optional<std::string> base64_decode(std::string_view text) {
  // An empty text passes this test and decodes to an empty string, so kivo_signature_parse turns
  // it away beforehand.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    unsigned int group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int v = 0;
      // '=' stands for zero bits only in the counted padding places of the last group. In "T==="
      // pad is 2, so the '=' at j = 1 goes to base64_value, gets -1 and fails the whole text.
      if (c == '=' && last && j >= 4 - pad) {
        v = 0;
      } else if ((v = base64_value(c)) < 0) {
        return std::nullopt;
      }
      group = group << 6 | static_cast<unsigned int>(v);
    }
    // Padding leaves 2 or 4 unused bits in the last character, and they must be zero or several
    // texts would decode to the same bytes. "TQ==" makes the group 0x4d0000 and passes as "M";
    // "TR==" makes 0x4d1000 and is refused.
    if (last && ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0))) {
      return std::nullopt;
    }
    // A 64-byte signature takes 88 characters: 21 full groups give 63 bytes and the last, with pad
    // 2, gives one.
    const size_t bytes = last ? 3 - pad : 3;
    for (size_t k = 0; k < bytes; ++k) {
      out.push_back(static_cast<char>(group >> (16 - 8 * k) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<kivo_signature_key>> kivo_signature_keys_parse(std::string_view text,
                                                                         std::string &reason) {
  std::vector<kivo_signature_key> keys;
  // Each public-key block is handed to the PEM reader alone, so one that does not parse is named
  // by its place instead of ending the file silently.
  size_t at = 0;
  for (size_t block = 1; (at = text.find(PUBLIC_KEY_BEGIN, at)) != std::string_view::npos;
       ++block, at += PUBLIC_KEY_BEGIN.size()) {
    ERR_clear_error();
    // The BIO reads TEXT in place without a copy, so TEXT must stay alive while it is in use. It
    // runs to the end of TEXT, and the PEM reader stops after the first block.
    bio_ptr bio(BIO_new_mem_buf(text.data() + at, static_cast<int>(text.size() - at)));
    pkey_ptr pkey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!pkey) {
      reason = "public key " + std::to_string(block) + " does not parse";
      return std::nullopt;
    }
    if (EVP_PKEY_id(pkey.get()) != EVP_PKEY_ED25519) {
      reason = "public key " + std::to_string(block) + " is not an Ed25519 key";
      return std::nullopt;
    }
    kivo_signature_key key{};
    size_t size = key.size();
    // Size goes in as the room available and comes back as the length written, hence the second
    // comparison.
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &size) != 1 || size != key.size()) {
      reason = "public key " + std::to_string(block) + " cannot be read";
      return std::nullopt;
    }
    keys.push_back(key);
  }
  if (keys.empty()) {
    reason = "no public key in it";
    return std::nullopt;
  }
  return keys;
}

std::optional<std::vector<kivo_signature_key>> kivo_signature_keys_load(const std::string &path,
                                                                        std::string &reason) {
  kivo::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    reason = std::string("cannot be opened: ") + strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the cap is held. A file of exactly
    // 65536 bytes is still accepted.
    if (text.size() > KIVO_SIGNATURE_KEY_FILE_MAX) {
      reason = "longer than " + std::to_string(KIVO_SIGNATURE_KEY_FILE_MAX) + " bytes";
      return std::nullopt;
    }
  }
  if (n < 0) {
    reason = std::string("cannot be read: ") + strerror(errno);
    return std::nullopt;
  }
  return kivo_signature_keys_parse(text, reason);
}

std::optional<kivo_signature> kivo_signature_parse(std::string_view text, std::string &reason) {
  // Only one newline is dropped: a second one, or a "\r", stays and fails the base64 decoding.
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    reason = "the signature file is empty";
    return std::nullopt;
  }
  auto bytes = base64_decode(text);
  if (!bytes) {
    reason = "the signature line is not base64";
    return std::nullopt;
  }
  kivo_signature signature{};
  // The exact length also guards the memcpy below, which copies a full 64 bytes.
  if (bytes->size() != signature.size()) {
    reason = "the signature line holds " + std::to_string(bytes->size()) + " bytes, not " +
             std::to_string(signature.size());
    return std::nullopt;
  }
  memcpy(signature.data(), bytes->data(), signature.size());
  return signature;
}

bool kivo_signature_verify(const kivo_signature_key &key, const kivo_signature &signature,
                           std::string_view message) {
  pkey_ptr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  // The digest is null because Ed25519 does its own hashing, which also calls for the one-shot
  // verify. Comparing with 1 makes errors, including negative results, count as a failed
  // verification.
  const bool ok = pkey && ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char *>(message.data()),
                                   message.size()) == 1;
  ERR_clear_error();
  return ok;
}
