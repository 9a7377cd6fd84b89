// File digests: MD5 (RFC 1321, our own code) and SHA-256 (the crypto library's message-digest
// interface), and the lower-case hex text every digest and signature is written as. No shared
// state: any thread may call these at any time, each with its own context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// MD5 state of one message: the four chaining words, the message length so far and the bytes of
/// an unfinished block.
struct ota_md5_ctx {
  uint32_t a, b, c, d;
  uint64_t length;           // bytes fed so far
  unsigned char buffer[64];  // the first length % 64 bytes hold an unfinished block
};

/// Starts a new message in CTX.
void ota_md5_init(ota_md5_ctx *ctx);
/// Feeds SIZE bytes of DATA.
void ota_md5_update(ota_md5_ctx *ctx, const void *data, size_t size);
/// Pads the message, writes its 16-byte digest (little-endian words) to DIGEST and clears CTX.
void ota_md5_final(unsigned char digest[16], ota_md5_ctx *ctx);
/// The block transform: runs the rounds over SIZE bytes of DATA (a multiple of 64) and updates
/// the chaining words of CTX (not its length). Returns the end of the data processed.
const unsigned char *ota_md5_body(ota_md5_ctx *ctx, const unsigned char *data, size_t size);

/// MD5 of the file PATH, read in chunks of 1024 bytes, as 32 lower-case hex characters and a NUL
/// in OUT (at least 33 bytes). 0, or -1 when the file cannot be opened ("no such file: %s\n" on
/// standard output) or read.
[[nodiscard]] int kivo_md5(const char *path, char *out);
/// SHA-256 of the file PATH, read in chunks of 4096 bytes, as 64 lower-case hex characters and a
/// NUL in OUT (at least 65 bytes). 0, or -1 after a perror report (OUT then unwritten).
[[nodiscard]] int kivo_sha256(const char *path, char *out);

/// SIZE bytes of DATA as lower-case hex text, two characters per byte.
std::string kivo_hex(const unsigned char *data, size_t size);
/// The same text written to OUT (2 * SIZE + 1 bytes) with a NUL after it.
void kivo_hex_write(const unsigned char *data, size_t size, char *out);
