#include "kivo_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "kivo_handle.h"
#include "libkivo_log.h"

namespace {

using md_ctx_ptr = kivo::c_handle<EVP_MD_CTX, EVP_MD_CTX_free>;

constexpr size_t MD5_BLOCK = 64;

// Word I of a block, as stored: little-endian.
inline uint32_t load_le32(const unsigned char *block, size_t i) {
  // memcpy reads the word at whatever alignment the caller's data has, which a pointer cast would
  // not allow.
  uint32_t w;
  memcpy(&w, block + 4 * i, sizeof w);
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap32(w);
  }
  return w;
}

inline void store_le32(unsigned char *out, uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap32(w);
  }
  memcpy(out, &w, sizeof w);
}

// The four round functions in the forms that need the fewest operations.
inline uint32_t md5_f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Picks bits of x where z is 1 and bits of y where z is 0, with three operations instead of four.
inline uint32_t md5_g(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t md5_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t md5_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One MD5 step. Callers rotate the argument order (a, b, c, d, then d, a, b, c) instead of moving
// values between variables. F and S are template arguments, so the function and the rotation are
// fixed at compile time.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), int S>
inline void step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t) {
  a = std::rotl(a + F(b, c, d) + x + t, S) + b;
}

// Feeds the file FD to FEED in blocks of KIVO_HASH_READ_SIZE bytes from OFFSET on, LIMIT bytes
// at most (a negative LIMIT: to the end of the file), with pread, so the descriptor's offset stays
// where it is; FEED returns false to stop. The bytes fed, or -1 on a read error, a failed
// allocation or a stop.
template <class Feed>
int64_t read_blocks(int fd, int64_t limit, Feed feed) {
  // A failed allocation is reported through the return value and errno instead of an exception.
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[KIVO_HASH_READ_SIZE]);
  if (!buf) {
    errno = ENOMEM;
    return -1;
  }
  // Serves both as the count and as the file position of the next pread, so reading begins at byte
  // 0.
  int64_t done = 0;
  while (limit < 0 || done < limit) {
    size_t want = KIVO_HASH_READ_SIZE;
    if (limit >= 0) {
      // The last read is shortened so that nothing past LIMIT is fed: with a limit of 100 and 60
      // done, at most 40 bytes are asked for.
      want = static_cast<size_t>(std::min<int64_t>(limit - done, static_cast<int64_t>(want)));
    }
    const ssize_t n = pread(fd, buf.get(), want, done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    // The file may end before LIMIT; the smaller count returned is how a caller notices.
    if (n == 0) {
      break;
    }
    if (!feed(buf.get(), static_cast<size_t>(n))) {
      return -1;
    }
    done += n;
  }
  return done;
}

}  // namespace

// Sets the starting values that MD5 defines. The buffer needs no clearing, since a length of 0
// means that nothing in it counts.
void ota_md5_init(ota_md5_ctx *ctx) {
  ctx->a = 0x67452301;
  ctx->b = 0xefcdab89;
  ctx->c = 0x98badcfe;
  ctx->d = 0x10325476;
  ctx->length = 0;
}

// Hashes the whole blocks in DATA and returns the first byte left over: of 130 bytes it takes 128
// and returns data + 128. It changes neither length nor buffer, which ota_md5_update and
// ota_md5_final look after. A SIZE below 64 changes nothing.
const unsigned char *ota_md5_body(ota_md5_ctx *ctx, const unsigned char *data, size_t size) {
  uint32_t a = ctx->a;
  uint32_t b = ctx->b;
  uint32_t c = ctx->c;
  uint32_t d = ctx->d;
  for (const unsigned char *end = data + size / MD5_BLOCK * MD5_BLOCK; data != end;
       data += MD5_BLOCK) {
    const uint32_t x0 = load_le32(data, 0), x1 = load_le32(data, 1), x2 = load_le32(data, 2),
                   x3 = load_le32(data, 3), x4 = load_le32(data, 4), x5 = load_le32(data, 5),
                   x6 = load_le32(data, 6), x7 = load_le32(data, 7), x8 = load_le32(data, 8),
                   x9 = load_le32(data, 9), x10 = load_le32(data, 10), x11 = load_le32(data, 11),
                   x12 = load_le32(data, 12), x13 = load_le32(data, 13), x14 = load_le32(data, 14),
                   x15 = load_le32(data, 15);
    // Kept because the state from before the block is added back after the four rounds; the sums
    // wrap at 32 bits, as MD5 requires.
    const uint32_t sa = a, sb = b, sc = c, sd = d;

    // The first round takes the words in order; each later round steps through them by a fixed
    // stride modulo 16: 5 from x1, then 3 from x5, then 7 from x0.
    step<md5_f, 7>(a, b, c, d, x0, 0xd76aa478);
    step<md5_f, 12>(d, a, b, c, x1, 0xe8c7b756);
    step<md5_f, 17>(c, d, a, b, x2, 0x242070db);
    step<md5_f, 22>(b, c, d, a, x3, 0xc1bdceee);
    step<md5_f, 7>(a, b, c, d, x4, 0xf57c0faf);
    step<md5_f, 12>(d, a, b, c, x5, 0x4787c62a);
    step<md5_f, 17>(c, d, a, b, x6, 0xa8304613);
    step<md5_f, 22>(b, c, d, a, x7, 0xfd469501);
    step<md5_f, 7>(a, b, c, d, x8, 0x698098d8);
    step<md5_f, 12>(d, a, b, c, x9, 0x8b44f7af);
    step<md5_f, 17>(c, d, a, b, x10, 0xffff5bb1);
    step<md5_f, 22>(b, c, d, a, x11, 0x895cd7be);
    step<md5_f, 7>(a, b, c, d, x12, 0x6b901122);
    step<md5_f, 12>(d, a, b, c, x13, 0xfd987193);
    step<md5_f, 17>(c, d, a, b, x14, 0xa679438e);
    step<md5_f, 22>(b, c, d, a, x15, 0x49b40821);

    step<md5_g, 5>(a, b, c, d, x1, 0xf61e2562);
    step<md5_g, 9>(d, a, b, c, x6, 0xc040b340);
    step<md5_g, 14>(c, d, a, b, x11, 0x265e5a51);
    step<md5_g, 20>(b, c, d, a, x0, 0xe9b6c7aa);
    step<md5_g, 5>(a, b, c, d, x5, 0xd62f105d);
    step<md5_g, 9>(d, a, b, c, x10, 0x02441453);
    step<md5_g, 14>(c, d, a, b, x15, 0xd8a1e681);
    step<md5_g, 20>(b, c, d, a, x4, 0xe7d3fbc8);
    step<md5_g, 5>(a, b, c, d, x9, 0x21e1cde6);
    step<md5_g, 9>(d, a, b, c, x14, 0xc33707d6);
    step<md5_g, 14>(c, d, a, b, x3, 0xf4d50d87);
    step<md5_g, 20>(b, c, d, a, x8, 0x455a14ed);
    step<md5_g, 5>(a, b, c, d, x13, 0xa9e3e905);
    step<md5_g, 9>(d, a, b, c, x2, 0xfcefa3f8);
    step<md5_g, 14>(c, d, a, b, x7, 0x676f02d9);
    step<md5_g, 20>(b, c, d, a, x12, 0x8d2a4c8a);

    step<md5_h, 4>(a, b, c, d, x5, 0xfffa3942);
    step<md5_h, 11>(d, a, b, c, x8, 0x8771f681);
    step<md5_h, 16>(c, d, a, b, x11, 0x6d9d6122);
    step<md5_h, 23>(b, c, d, a, x14, 0xfde5380c);
    step<md5_h, 4>(a, b, c, d, x1, 0xa4beea44);
    step<md5_h, 11>(d, a, b, c, x4, 0x4bdecfa9);
    step<md5_h, 16>(c, d, a, b, x7, 0xf6bb4b60);
    step<md5_h, 23>(b, c, d, a, x10, 0xbebfbc70);
    step<md5_h, 4>(a, b, c, d, x13, 0x289b7ec6);
    step<md5_h, 11>(d, a, b, c, x0, 0xeaa127fa);
    step<md5_h, 16>(c, d, a, b, x3, 0xd4ef3085);
    step<md5_h, 23>(b, c, d, a, x6, 0x04881d05);
    step<md5_h, 4>(a, b, c, d, x9, 0xd9d4d039);
    step<md5_h, 11>(d, a, b, c, x12, 0xe6db99e5);
    step<md5_h, 16>(c, d, a, b, x15, 0x1fa27cf8);
    step<md5_h, 23>(b, c, d, a, x2, 0xc4ac5665);

    step<md5_i, 6>(a, b, c, d, x0, 0xf4292244);
    step<md5_i, 10>(d, a, b, c, x7, 0x432aff97);
    step<md5_i, 15>(c, d, a, b, x14, 0xab9423a7);
    step<md5_i, 21>(b, c, d, a, x5, 0xfc93a039);
    step<md5_i, 6>(a, b, c, d, x12, 0x655b59c3);
    step<md5_i, 10>(d, a, b, c, x3, 0x8f0ccc92);
    step<md5_i, 15>(c, d, a, b, x10, 0xffeff47d);
    step<md5_i, 21>(b, c, d, a, x1, 0x85845dd1);
    step<md5_i, 6>(a, b, c, d, x8, 0x6fa87e4f);
    step<md5_i, 10>(d, a, b, c, x15, 0xfe2ce6e0);
    step<md5_i, 15>(c, d, a, b, x6, 0xa3014314);
    step<md5_i, 21>(b, c, d, a, x13, 0x4e0811a1);
    step<md5_i, 6>(a, b, c, d, x4, 0xf7537e82);
    step<md5_i, 10>(d, a, b, c, x11, 0xbd3af235);
    step<md5_i, 15>(c, d, a, b, x2, 0x2ad7d2bb);
    step<md5_i, 21>(b, c, d, a, x9, 0xeb86d391);

    a += sa;
    b += sb;
    c += sc;
    d += sd;
  }
  ctx->a = a;
  ctx->b = b;
  ctx->c = c;
  ctx->d = d;
  return data;
}

// Fills up a partly used buffer first, then hashes whole blocks straight from DATA and keeps the
// tail. With 60 bytes buffered and 10 new ones, 4 complete the block and 6 stay behind.
void ota_md5_update(ota_md5_ctx *ctx, const void *data, size_t size) {
  const auto *p = static_cast<const unsigned char *>(data);
  // The fill level is not stored but follows from the length, so it must be read before the length
  // grows.
  const size_t used = ctx->length % MD5_BLOCK;
  ctx->length += size;
  if (used != 0) {
    const size_t room = MD5_BLOCK - used;
    // A piece that exactly fills the buffer goes on to be hashed, so a full block does not wait
    // between calls and ota_md5_final finds room for its marker byte.
    if (size < room) {
      memcpy(ctx->buffer + used, p, size);
      return;
    }
    memcpy(ctx->buffer + used, p, room);
    ota_md5_body(ctx, ctx->buffer, MD5_BLOCK);
    p += room;
    size -= room;
  }
  p = ota_md5_body(ctx, p, size);
  // ota_md5_body has moved p past the whole blocks, so this copies the remaining 0 to 63 bytes.
  memcpy(ctx->buffer, p, size % MD5_BLOCK);
}

// Pads with 0x80 and zeros up to the 8-byte bit count that ends the last block, then writes the
// state out. The context is zeroed at the end and needs ota_md5_init before another use.
void ota_md5_final(unsigned char digest[16], ota_md5_ctx *ctx) {
  size_t used = ctx->length % MD5_BLOCK;
  ctx->buffer[used++] = 0x80;
  // The bit count needs the last 8 bytes. After 55 bytes of data used is 56 and one block
  // suffices; after 60 it is 61, so this block is filled with zeros and hashed, and the count goes
  // into another.
  if (used > MD5_BLOCK - 8) {
    memset(ctx->buffer + used, 0, MD5_BLOCK - used);
    ota_md5_body(ctx, ctx->buffer, MD5_BLOCK);
    used = 0;
  }
  memset(ctx->buffer + used, 0, MD5_BLOCK - 8 - used);
  // The count is in bits and stored low half first: 3 bytes of data give 24.
  const uint64_t bits = ctx->length << 3;
  store_le32(ctx->buffer + 56, static_cast<uint32_t>(bits));
  store_le32(ctx->buffer + 60, static_cast<uint32_t>(bits >> 32));
  ota_md5_body(ctx, ctx->buffer, MD5_BLOCK);
  store_le32(digest, ctx->a);
  store_le32(digest + 4, ctx->b);
  store_le32(digest + 8, ctx->c);
  store_le32(digest + 12, ctx->d);
  memset(ctx, 0, sizeof *ctx);
}

int kivo_md5(const char *path, char *out) {
  kivo::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    KLOG_ERROR("no such file: %s", path);
    return -1;
  }
  ota_md5_ctx ctx;
  ota_md5_init(&ctx);
  if (read_blocks(fd.get(), -1, [&](const unsigned char *data, size_t n) {
        ota_md5_update(&ctx, data, n);
        return true;
      }) < 0) {
    return -1;
  }
  unsigned char digest[16];
  ota_md5_final(digest, &ctx);
  kivo_hex_write(digest, sizeof digest, out);
  return 0;
}

int kivo_sha256(const char *path, char *out) {
  kivo::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to open file");
    return -1;
  }
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (!ctx) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to create EVP_MD_CTX");
    return -1;
  }
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "EVP_DigestInit_ex failed");
    return -1;
  }
  bool update_failed = false;
  if (read_blocks(fd.get(), -1, [&](const unsigned char *data, size_t n) {
        update_failed = EVP_DigestUpdate(ctx.get(), data, n) != 1;
        return !update_failed;
      }) < 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, update_failed ? "EVP_DigestUpdate failed" : "Failed to read file");
    return -1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "EVP_DigestFinal_ex failed");
    return -1;
  }
  kivo_hex_write(digest, digest_len, out);
  return 0;
}

namespace {

// Feeds the first LENGTH bytes of the file FD to DIGEST; false (FAILED set) on a read error or a
// shorter file.
template <class Digest>
bool feed_prefix(Digest &digest, int fd, int64_t length, bool &failed) {
  const int64_t fed = read_blocks(fd, length, [&digest](const unsigned char *data, size_t n) {
    return digest.update(data, n);
  });
  if (fed != length) {
    failed = true;
    return false;
  }
  return true;
}

}  // namespace

void kivo_sha256_ctx_deleter::operator()(evp_md_ctx_st *ctx) const noexcept {
  EVP_MD_CTX_free(ctx);
}

bool kivo_stream_digest::start(bool md5, bool sha256) {
  md5_on_ = md5;
  sha256_on_ = sha256;
  started_ = false;
  failed_ = false;
  length_ = 0;
  ota_md5_init(&md5_);
  if (sha256) {
    if (!sha256_) {
      sha256_.reset(EVP_MD_CTX_new());
    }
    if (!sha256_) {
      KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to create EVP_MD_CTX");
      return false;
    }
    if (EVP_DigestInit_ex(sha256_.get(), EVP_sha256(), nullptr) != 1) {
      KLOG_ERRNO(KIVO_LOG_ERROR, "EVP_DigestInit_ex failed");
      return false;
    }
  }
  started_ = true;
  return true;
}

bool kivo_stream_digest::update(const void *data, size_t size) {
  if (!started_ || failed_) {
    return false;
  }
  if (md5_on_) {
    ota_md5_update(&md5_, data, size);
  }
  if (sha256_on_ && EVP_DigestUpdate(sha256_.get(), data, size) != 1) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "EVP_DigestUpdate failed");
    failed_ = true;
    return false;
  }
  length_ += size;
  return true;
}

bool kivo_stream_digest::update_from_file(int fd, int64_t length) {
  return feed_prefix(*this, fd, length, failed_);
}

bool kivo_stream_digest::finish(char *md5_out, char *sha256_out) {
  if (!started_ || failed_) {
    return false;
  }
  started_ = false;
  if (sha256_on_) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(sha256_.get(), digest, &digest_len) != 1) {
      KLOG_ERRNO(KIVO_LOG_ERROR, "EVP_DigestFinal_ex failed");
      return false;
    }
    kivo_hex_write(digest, digest_len, sha256_out);
  }
  if (md5_on_) {
    unsigned char digest[16];
    ota_md5_final(digest, &md5_);
    kivo_hex_write(digest, sizeof digest, md5_out);
  }
  return true;
}

// One digest of a kivo_parallel_digest and the worker that runs it.
struct kivo_parallel_digest::lane {
  using block = std::shared_ptr<const std::vector<unsigned char>>;

  // Waits while the queue is full, then queues BLOCK. Feeding thread.
  void push(block b) {
    std::unique_lock lk(m);
    room.wait(lk, [this] { return queued < KIVO_PARALLEL_DIGEST_QUEUE; });
    queued += b->size();
    queue.push_back(std::move(b));
    ready.notify_one();
  }
  // Lets the worker drain the queue and end (DISCARD: drop what waits), and joins it.
  void close(bool discard) {
    {
      std::lock_guard lk(m);
      closed = true;
      if (discard) {
        queue.clear();
        queued = 0;
      }
    }
    ready.notify_one();
    if (worker.joinable()) {
      worker.join();
    }
  }
  void run() {
    for (;;) {
      block b;
      {
        std::unique_lock lk(m);
        ready.wait(lk, [this] { return closed || !queue.empty(); });
        if (queue.empty()) {
          return;
        }
        b = std::move(queue.front());
        queue.pop_front();
        queued -= b->size();
      }
      room.notify_one();
      // After a failure the worker only drains, so the feeder never waits forever.
      if (ok) {
        ok = digest.update(b->data(), b->size());
      }
    }
  }

  kivo_stream_digest digest;  // the worker's alone between its start and its join
  bool ok = true;             // the worker's alone between its start and its join
  std::mutex m;
  std::condition_variable ready;  // a block waits, or the lane closed
  std::condition_variable room;   // the queue shrank
  std::deque<block> queue;        // guarded by m
  size_t queued = 0;              // bytes in queue; guarded by m
  bool closed = false;            // guarded by m
  std::thread worker;
};

kivo_parallel_digest::kivo_parallel_digest() = default;

kivo_parallel_digest::~kivo_parallel_digest() { stop(); }

void kivo_parallel_digest::stop() {
  for (auto &l : lanes_) {
    l->close(true);
  }
  lanes_.clear();
  gathered_.reset();
  started_ = false;
}

bool kivo_parallel_digest::start(bool md5, bool sha256) {
  stop();
  failed_ = false;
  length_ = 0;
  try {
    for (const auto &[m, s] : {std::pair{md5, false}, std::pair{false, sha256}}) {
      if (!m && !s) {
        continue;
      }
      auto l = std::make_unique<lane>();
      if (!l->digest.start(m, s)) {
        stop();
        return false;
      }
      lane *raw = l.get();
      l->worker = std::thread([raw] { raw->run(); });
      lanes_.push_back(std::move(l));
    }
  } catch (const std::exception &e) {
    KLOG_ERROR("cannot start a digest worker: %s", e.what());
    stop();
    return false;
  }
  started_ = true;
  return true;
}

void kivo_parallel_digest::hand_over() {
  if (!gathered_ || gathered_->empty()) {
    return;
  }
  const lane::block b = std::move(gathered_);
  gathered_.reset();
  for (auto &l : lanes_) {
    l->push(b);
  }
}

bool kivo_parallel_digest::update(const void *data, size_t size) {
  if (!started_ || failed_) {
    return false;
  }
  try {
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
      if (!gathered_) {
        gathered_ = std::make_shared<std::vector<unsigned char>>();
        gathered_->reserve(KIVO_HASH_READ_SIZE);
      }
      const size_t take = std::min(size, KIVO_HASH_READ_SIZE - gathered_->size());
      gathered_->insert(gathered_->end(), bytes, bytes + take);
      bytes += take;
      size -= take;
      length_ += take;
      if (gathered_->size() == KIVO_HASH_READ_SIZE) {
        hand_over();
      }
    }
  } catch (const std::bad_alloc &) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "cannot queue bytes to digest");
    failed_ = true;
    return false;
  }
  return true;
}

bool kivo_parallel_digest::update_from_file(int fd, int64_t length) {
  return feed_prefix(*this, fd, length, failed_);
}

bool kivo_parallel_digest::finish(char *md5_out, char *sha256_out) {
  if (!started_ || failed_) {
    stop();
    return false;
  }
  try {
    hand_over();
  } catch (const std::bad_alloc &) {
    stop();
    return false;
  }
  bool ok = true;
  for (auto &l : lanes_) {
    l->close(false);
    ok = ok && l->ok && l->digest.finish(md5_out, sha256_out);
  }
  lanes_.clear();
  started_ = false;
  return ok;
}

int kivo_file_digest(const char *path, bool md5, bool sha256, char *md5_out, char *sha256_out) {
  kivo::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to open file");
    return -1;
  }
  kivo_stream_digest digest;
  if (!digest.start(md5, sha256)) {
    return -1;
  }
  if (read_blocks(fd.get(), -1, [&](const unsigned char *data, size_t n) {
        return digest.update(data, n);
      }) < 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to read file");
    return -1;
  }
  return digest.finish(md5_out, sha256_out) ? 0 : -1;
}

// OUT needs 2 * SIZE + 1 bytes. The high half of each byte comes first, so 0x4f gives "4f"; a SIZE
// of 0 writes just the NUL.
void kivo_hex_write(const unsigned char *data, size_t size, char *out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t n = 0; n < size; ++n) {
    out[2 * n] = digits[data[n] >> 4];
    out[2 * n + 1] = digits[data[n] & 0x0f];
  }
  out[2 * size] = '\0';
}

std::string kivo_hex(const unsigned char *data, size_t size) {
  std::string out(2 * size, '\0');
  kivo_hex_write(data, size, out.data());  // the string's own NUL takes the last byte
  return out;
}
