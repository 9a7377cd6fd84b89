#include "kivo_api_crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "kivo_handle.h"
#include "kivo_hash.h"

namespace {

using md_ctx_ptr = kivo::c_handle<EVP_MD_CTX, EVP_MD_CTX_free>;

constexpr size_t BLOCK = 64;
constexpr size_t MAC_KEY_MAX = 8;
constexpr unsigned char INNER_PAD = 0x36;
constexpr unsigned char OUTER_PAD = 0x6a;

// SHA-256 over the concatenation of two byte ranges, as hex text in OUT (65 bytes).
bool sha256_hex2(const void *a, size_t a_len, const void *b, size_t b_len, char *out) {
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a, a_len) != 1 || EVP_DigestUpdate(ctx.get(), b, b_len) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1 || digest_len != 32) {
    out[0] = '\0';
    return false;
  }
  kivo_hex_write(digest, digest_len, out);
  return true;
}

}  // namespace

void __sha256_string(const void *data, size_t length, char *out) {
  (void)sha256_hex2(data, length, "", 0, out);
}

void kivo_api_crypto_get_sign(const char *message, const char *key, char *signature) {
  signature[0] = '\0';
  const size_t message_len = strlen(message);
  const size_t key_len = strlen(key);
  char mac_key[MAC_KEY_MAX + 1] = {};
  if (key_len >= 4) {
    if (message_len < 4) {
      return;
    }
    memcpy(mac_key, message + message_len - 4, 4);
    memcpy(mac_key + 4, key + key_len - 4, 4);
  } else {
    if (message_len < MAC_KEY_MAX) {
      return;
    }
    memcpy(mac_key, message + message_len - MAC_KEY_MAX, MAC_KEY_MAX);
  }
  // The MAC key is taken as text: it ends at its first NUL. The block holds bytes, no string.
  unsigned char key_block[BLOCK] = {};
  const std::string_view mac_text(mac_key);
  std::copy(mac_text.begin(), mac_text.end(), key_block);

  unsigned char inner[BLOCK];
  unsigned char outer[BLOCK];
  for (size_t i = 0; i < BLOCK; ++i) {
    inner[i] = key_block[i] ^ INNER_PAD;
    outer[i] = key_block[i] ^ OUTER_PAD;
  }
  char inner_hex[KIVO_SIGN_HEX_LEN + 1];
  if (!sha256_hex2(inner, BLOCK, message, message_len, inner_hex)) {
    return;
  }
  (void)sha256_hex2(outer, BLOCK, inner_hex, KIVO_SIGN_HEX_LEN, signature);
}
