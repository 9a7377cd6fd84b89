// Request signing: a keyed SHA-256 digest of a request body, sent as "X-Kivo-Signature: %s".
// The construction is fixed by the wire format shared with the management server: the MAC key is
// the body's last 4 bytes followed by the signing key's last 4 (the body's last 8 for a key of
// fewer than 4 characters), the inner digest enters the outer hash as hex text, and the outer pad
// byte is 0x6a. No shared state: any thread may call these at any time.
#pragma once

#include <cstddef>

/// Length of a signature or hex digest text, without its NUL.
inline constexpr size_t KIVO_SIGN_HEX_LEN = 64;

/// Signs the NUL-terminated MESSAGE with the NUL-terminated KEY into SIGNATURE (65 bytes: 64
/// lower-case hex characters and a NUL). Leaves SIGNATURE empty ("") when the digest could not be
/// computed or the message is too short to give a MAC key; callers send nothing then.
void kivo_api_crypto_get_sign(const char *message, const char *key, char *signature);

/// SHA-256 of LENGTH bytes of DATA as 64 lower-case hex characters and a NUL in OUT (65 bytes);
/// "" when the digest could not be computed.
void __sha256_string(const void *data, size_t length, char *out);
