#include "kivo_hash.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <random>
#include <string>

#include "kivo_handle.h"
#include "test_support.h"

namespace {

using kivo::test::TempDir;
using kivo::test::write_file;

// Feeds the data in steps of PIECE, the last one shortened: 130 bytes with a piece of 64 go in as
// 64, 64 and 2. PIECE must not be 0, or the loop would never end. Empty data goes from init to
// final without any update.
std::string our_md5(const std::string &data, size_t piece) {
  ota_md5_ctx ctx;
  ota_md5_init(&ctx);
  for (size_t at = 0; at < data.size(); at += piece) {
    ota_md5_update(&ctx, data.data() + at, std::min(piece, data.size() - at));
  }
  unsigned char digest[16];
  ota_md5_final(digest, &ctx);
  return kivo_hex(digest, sizeof digest);
}

// Its result passes through kivo_hex like ours, so an error there could cancel out; HexTest checks
// that function against fixed text.
std::string openssl_digest(const EVP_MD *md, const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr), 1);
  return kivo_hex(digest, len);
}

// The same size and seed give the same bytes on every run, so a failure can be repeated. Only the
// low 8 bits of each random number are kept.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

TEST(Md5Test, Rfc1321Vectors) {
  struct Case {
    const char *message;
    const char *digest;
  };
  for (const Case &c : {
           Case{"", "d41d8cd98f00b204e9800998ecf8427e"},
           Case{"a", "0cc175b9c0f1b6a831c399e269772661"},
           Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
           Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
           Case{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
           Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                "d174ab98d277d9f5a5611c2c9f419d9f"},
           Case{"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
                "0",
                "57edf4a22be3c955ac49da2e2107b67a"},
       }) {
    // The longest message has 80 bytes, so a piece of 1000 passes it whole; the next line repeats
    // it byte by byte.
    EXPECT_EQ(our_md5(c.message, 1000), c.digest) << '"' << c.message << '"';
    EXPECT_EQ(our_md5(c.message, 1), c.digest) << '"' << c.message << '"';
  }
}

// Lengths around the block and padding edges, fed whole and in uneven pieces.
TEST(Md5Test, MatchesOpenSslAroundBlockEdges) {
  // MD5 padding adds at least 9 bytes, one marker and eight of length. 55 + 9 = 64 just fills a
  // block, while 56 needs a second one; 119 and 120 are the same edge one block later.
  for (size_t size : {0,   1,   55,  56,   57,   63,   64,   65,   119,  120,
                      127, 128, 129, 1023, 1024, 1025, 4095, 4096, 4097, 100003}) {
    const std::string data = random_bytes(size, static_cast<unsigned>(size));
    const std::string expected = openssl_digest(EVP_md5(), data);
    // The last piece size is larger than the data, so everything goes in at once, and it is still
    // 1 when the data is empty.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, data.size() + 1}) {
      EXPECT_EQ(our_md5(data, piece), expected) << "size " << size << " piece " << piece;
    }
  }
}

TEST(Md5Test, BodyProcessesWholeBlocksOnly) {
  const std::string data = random_bytes(200, 1);
  ota_md5_ctx ctx;
  ota_md5_init(&ctx);
  const auto *p = reinterpret_cast<const unsigned char *>(data.data());
  // 200 bytes are three blocks of 64 and 8 left over, so the returned pointer stands at 192, the
  // first byte not processed.
  EXPECT_EQ(ota_md5_body(&ctx, p, data.size()), p + 192);
  EXPECT_EQ(ctx.length, 0u) << "the transform leaves the length to its callers";
}

TEST(FileDigestTest, MatchesOpenSsl) {
  TempDir dir;
  // Sizes around the read block too: a file of several blocks and a short last one.
  for (size_t size :
       {size_t{0}, size_t{1023}, size_t{1025}, KIVO_HASH_READ_SIZE, 3 * KIVO_HASH_READ_SIZE + 17}) {
    const std::string data = random_bytes(size, static_cast<unsigned>(size) + 7);
    write_file(dir / "f", data);
    // 32 hex digits and the closing zero; SHA-256 below needs 64 and the zero.
    char md5[33];
    char sha256[65];
    ASSERT_EQ(kivo_md5((dir / "f").c_str(), md5), 0);
    ASSERT_EQ(kivo_sha256((dir / "f").c_str(), sha256), 0);
    EXPECT_EQ(md5, openssl_digest(EVP_md5(), data)) << size;
    EXPECT_EQ(sha256, openssl_digest(EVP_sha256(), data)) << size;
    char both_md5[33] = "";
    char both_sha256[65] = "";
    // Asking for both digests in one call must give the same as the two single calls.
    ASSERT_EQ(kivo_file_digest((dir / "f").c_str(), true, true, both_md5, both_sha256), 0);
    EXPECT_STREQ(both_md5, md5) << size;
    EXPECT_STREQ(both_sha256, sha256) << size;
  }
  write_file(dir / "abc", "abc");
  char sha256[65];
  // Compared with a fixed digest, so the expected value does not come from OpenSSL here.
  ASSERT_EQ(kivo_sha256((dir / "abc").c_str(), sha256), 0);
  EXPECT_STREQ(sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A resumed download: the part already in the file is read once, the rest fed as it arrives, in
// uneven pieces; the digests are those of the whole.
TEST(StreamDigestTest, FilePrefixThenPiecesMatchTheWhole) {
  TempDir dir;
  const std::string data = random_bytes(2 * KIVO_HASH_READ_SIZE + 999, 3);
  write_file(dir / "f", data);
  kivo::unique_fd fd(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The prefixes cover nothing from the file, a single byte, more than one read block, and the
  // whole file, where no piece is left to feed.
  for (size_t prefix : {size_t{0}, size_t{1}, KIVO_HASH_READ_SIZE + 5, data.size()}) {
    kivo_stream_digest digest;
    ASSERT_TRUE(digest.start(true, true));
    ASSERT_TRUE(digest.update_from_file(fd.get(), static_cast<int64_t>(prefix)));
    // The one descriptor serves every prefix in this loop, and each round reads from the start of
    // the file again.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0) << "the descriptor's offset stays";
    // 4099 is 64 * 64 + 3, so the pieces drift across the block edges instead of lining up with
    // them.
    for (size_t at = prefix; at < data.size(); at += 4099) {
      ASSERT_TRUE(digest.update(data.data() + at, std::min<size_t>(4099, data.size() - at)));
    }
    // Counts the bytes taken from the file as well as those fed by update.
    EXPECT_EQ(digest.length(), data.size());
    char md5[33];
    char sha256[65];
    ASSERT_TRUE(digest.finish(md5, sha256));
    EXPECT_EQ(md5, openssl_digest(EVP_md5(), data)) << prefix;
    EXPECT_EQ(sha256, openssl_digest(EVP_sha256(), data)) << prefix;
    EXPECT_FALSE(digest.finish(md5, sha256)) << "a finished stream gives nothing more";
  }
  // Only the digest asked for is written; a file shorter than the part asked for fails.
  kivo_stream_digest md5_only;
  ASSERT_TRUE(md5_only.start(true, false));
  ASSERT_TRUE(md5_only.update("abc", 3));
  char md5[33];
  char sha256[65] = "untouched";
  ASSERT_TRUE(md5_only.finish(md5, sha256));
  EXPECT_STREQ(md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_STREQ(sha256, "untouched");
  kivo_stream_digest too_long;
  ASSERT_TRUE(too_long.start(true, true));
  // Asks for one byte more than the file holds. After this failure the stream must give no digest
  // either, as the next line checks.
  EXPECT_FALSE(too_long.update_from_file(fd.get(), static_cast<int64_t>(data.size()) + 1));
  EXPECT_FALSE(too_long.finish(md5, sha256));
}

TEST(FileDigestTest, UnreadableFiles) {
  TempDir dir;
  const std::string missing = dir / "missing";
  char out[65] = "untouched";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(kivo_md5(missing.c_str(), out), -1);
  EXPECT_EQ(kivo_sha256(missing.c_str(), out), -1);
  EXPECT_EQ(kivo_md5(dir.path().c_str(), out), -1) << "a directory has no content to digest";
  EXPECT_EQ(kivo_sha256(dir.path().c_str(), out), -1);
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "") << "failures are logged, never printed";
  EXPECT_THAT(err, testing::StartsWith("no such file: " + missing +
                                       "\nFailed to open file: No such file or directory\n"));
  EXPECT_STREQ(out, "untouched");
}

TEST(HexTest, LowerCaseTwoDigitsPerByte) {
  // 0x00 and 0x0f need their leading zeros, and the other values show that letters come out in
  // lower case.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(kivo_hex(bytes, sizeof bytes), "000fa0ff5c");
  EXPECT_EQ(kivo_hex(bytes, 0), "");
  // Five bytes take ten digits, plus one place for the closing zero that kivo_hex_write adds.
  char out[11];
  kivo_hex_write(bytes, sizeof bytes, out);
  EXPECT_STREQ(out, "000fa0ff5c");
}

}  // namespace
