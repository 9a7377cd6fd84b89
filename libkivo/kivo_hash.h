// File digests: MD5 (RFC 1321, our own code) and SHA-256 (the crypto library's message-digest
// interface), and the lower-case hex text every digest and signature is written as. No shared
// state: any thread may call these at any time, each with its own context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

/// Bytes read at a time by the file digests below.
inline constexpr size_t KIVO_HASH_READ_SIZE = size_t{256} * 1024;

/// MD5 of the file PATH, read in chunks of KIVO_HASH_READ_SIZE bytes, as 32 lower-case hex
/// characters and a NUL in OUT (at least 33 bytes). 0, or -1 when the file cannot be opened
/// ("no such file: %s\n" on standard output) or read.
[[nodiscard]] int kivo_md5(const char *path, char *out);
/// SHA-256 of the file PATH, read in chunks of KIVO_HASH_READ_SIZE bytes, as 64 lower-case hex
/// characters and a NUL in OUT (at least 65 bytes). 0, or -1 after a perror report (OUT then
/// unwritten).
[[nodiscard]] int kivo_sha256(const char *path, char *out);

struct evp_md_ctx_st;
struct kivo_sha256_ctx_deleter {
  void operator()(evp_md_ctx_st *ctx) const noexcept;
};

/// The MD5 and SHA-256 digests of one byte stream, fed as the bytes pass (a download as it is
/// written, a file as it is read), either or both. One thread at a time.
class kivo_stream_digest {
 public:
  /// Starts a new stream computing the digests asked for. False after a perror report when the
  /// crypto library cannot start SHA-256 (the stream then computes nothing).
  [[nodiscard]] bool start(bool md5, bool sha256);
  /// Feeds SIZE bytes of DATA. False when the crypto library failed (reported); every later call
  /// and finish then fail too.
  bool update(const void *data, size_t size);
  /// Feeds the first LENGTH bytes of the file FD (read with pread, the file offset unchanged) in
  /// blocks of KIVO_HASH_READ_SIZE. False on a read error or a file shorter than LENGTH.
  bool update_from_file(int fd, int64_t length);
  /// Writes the digests asked for as lower-case hex and a NUL (MD5 to MD5_OUT, at least 33
  /// bytes; SHA-256 to SHA256_OUT, at least 65) and ends the stream. False when the stream
  /// failed or was not started.
  [[nodiscard]] bool finish(char *md5_out, char *sha256_out);
  /// Bytes fed since start.
  [[nodiscard]] uint64_t length() const { return length_; }

 private:
  ota_md5_ctx md5_{};
  std::unique_ptr<evp_md_ctx_st, kivo_sha256_ctx_deleter> sha256_;
  bool md5_on_ = false;
  bool sha256_on_ = false;
  bool started_ = false;
  bool failed_ = false;
  uint64_t length_ = 0;
};

/// The digests of kivo_stream_digest computed beside the thread that feeds them: each digest asked
/// for runs on a thread of its own, fed shared copies of the bytes in blocks of
/// KIVO_HASH_READ_SIZE through a queue of at most KIVO_PARALLEL_DIGEST_QUEUE bytes (the feeder
/// waits beyond that), so a transfer is bounded by the slower of its link and one digest, not
/// their sum. One feeding thread calls every member; the workers end with finish, the next start
/// or the destructor.
inline constexpr size_t KIVO_PARALLEL_DIGEST_QUEUE = size_t{4} * 1024 * 1024;
class kivo_parallel_digest {
 public:
  kivo_parallel_digest();
  ~kivo_parallel_digest();
  kivo_parallel_digest(const kivo_parallel_digest &) = delete;
  kivo_parallel_digest &operator=(const kivo_parallel_digest &) = delete;
  /// As kivo_stream_digest's members of the same names; start ends any earlier stream, update
  /// copies the bytes, finish waits for the workers.
  [[nodiscard]] bool start(bool md5, bool sha256);
  bool update(const void *data, size_t size);
  bool update_from_file(int fd, int64_t length);
  [[nodiscard]] bool finish(char *md5_out, char *sha256_out);
  /// Bytes fed since start.
  [[nodiscard]] uint64_t length() const { return length_; }

 private:
  struct lane;
  void hand_over();  // gives the gathered block to every lane
  void stop();       // ends the workers, discarding their results
  std::vector<std::unique_ptr<lane>> lanes_;
  std::shared_ptr<std::vector<unsigned char>> gathered_;
  bool started_ = false;
  bool failed_ = false;
  uint64_t length_ = 0;
};

/// Both digests of the file PATH in one read (see kivo_stream_digest::finish for the outputs). 0,
/// or -1 after a report when it cannot be opened, read or digested.
[[nodiscard]] int kivo_file_digest(const char *path, bool md5, bool sha256, char *md5_out,
                                   char *sha256_out);

/// SIZE bytes of DATA as lower-case hex text, two characters per byte.
std::string kivo_hex(const unsigned char *data, size_t size);
/// The same text written to OUT (2 * SIZE + 1 bytes) with a NUL after it.
void kivo_hex_write(const unsigned char *data, size_t size, char *out);
