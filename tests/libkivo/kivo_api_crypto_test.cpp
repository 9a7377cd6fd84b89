/*
 * Checks request signatures against two references: a fixed table of body, key and signature, and
 * a server implementation that is run on further bodies. The helper sign() wraps the C call and
 * its output buffer, and an empty result means that no signature was made. Further tests pin down
 * how much of the key counts, how short a body may be, the bare SHA-256 helper and calls from
 * several threads at once.
 */
#include "kivo_api_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kivo_server_fixture.h"

namespace {

std::string sign(const std::string &body, const std::string &key) {
  // One byte more than the hex digits, for the terminating zero that the conversion to a string
  // relies on.
  char signature[KIVO_SIGN_HEX_LEN + 1];
  kivo_api_crypto_get_sign(body.c_str(), key.c_str(), signature);
  return signature;
}

struct Vector {
  const char *body;
  const char *key;
  const char *signature;
};

// Computed by the reference server's implementation (tools/kivo_server.py sign).
const Vector kVectors[] = {
    {R"({"apps":[]})", "Abcdefghij0123456789",
     "c177306f5509b225e17cb4715fa2699170b9a7adfc5453cdd4e8b0e6013d0992"},
    {R"({"apps":[{"name":"KIVO_X64_LINUX","version":"645","is_main":1,"flags":0}]})",
     "Abcdefghij0123456789", "d8625ffd132374a07b53d6d28d63d56bdbaef6cd0db087468123a7d7959b211d"},
    {R"({"pending":[{"id":7,"action":1,"status":0}],"completed":[]})", "Q2w3E4r5T6y7U8i9O0pZ",
     "fbe09bcd39e7577a82abdbdae71c1478a66a7a8ada2f0923f0c1b3ae438e891b"},
    {R"({"pending":[],"completed":[]})", "ab",
     "fc755c3d3d3e3b201323eec3306190bdc41c35aa989dff9cf237ccfcca2ae5cc"},
    {R"({"apps":[]})", "key", "43a747b19ed35b89d200f1fc22040398a9cac2f9b116e6f56f5bca2e4dd04ccd"},
    {"abcd", "Zx90", "2a2408ffb800697c3cc1d2bb6aaff012ff21859dd92c87c018d5b692173a463b"},
};

TEST(ApiCryptoTest, MatchesServerVectors) {
  for (const Vector &v : kVectors) {
    EXPECT_EQ(sign(v.body, v.key), v.signature) << v.body << " / " << v.key;
  }
}

TEST(ApiCryptoTest, MatchesServerImplementationOnVariedBodies) {
  const std::string key = "K3y4Fleet0000000wxyz";
  std::string long_body(100000, 'a');
  long_body += "\"}]}";
  // Two of the bodies have exactly 64 bytes, the block size of SHA-256, and the long one has
  // 100000 + 4 = 100004, which spans many blocks.
  const std::vector<std::string> bodies = {
      R"({"apps":[{"name":"a\"b\\c","version":"1.0","is_main":0,"flags":32}]})",
      "{\"apps\":[{\"name\":\"\xc3\xa9t\xc3\xa9\",\"version\":\"2\",\"is_main\":0,\"flags\":0}]}",
      std::string(63, 'x') + "y", std::string(64, 'z'), long_body};
  for (const std::string &body : bodies) {
    EXPECT_EQ(sign(body, key), kivo::test::reference_signature(body, key)) << body.size();
  }
}

TEST(ApiCryptoTest, KeyRules) {
  const std::string body = R"({"apps":[]})";
  std::string sig = sign(body, "Abcdefghij0123456789");
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Only the key's last four characters count.
  EXPECT_EQ(sig, sign(body, "zzzzzzzzzzzzzzzz6789"));
  EXPECT_NE(sig, sign(body, "Abcdefghij0123456788"));
  // Any body byte counts; the last four also change the MAC key.
  EXPECT_NE(sig, sign(R"({"apps":[ ]})", "Abcdefghij0123456789"));
  EXPECT_NE(sig, sign(R"({"apps":[]]})", "Abcdefghij0123456789"));
  // A key of fewer than four characters does not enter the signature.
  EXPECT_EQ(sign(body, "ab"), sign(body, "xy"));
}

TEST(ApiCryptoTest, TooShortBodyGivesNoSignature) {
  EXPECT_EQ(sign("abc", "Abcdefghij0123456789"), "");
  // The minimum depends on the key: seven characters are too few with a two-character key, while
  // the table signs the four-character "abcd" with "Zx90".
  EXPECT_EQ(sign("abcdefg", "ab"), "");
}

TEST(ApiCryptoTest, Sha256String) {
  char out[KIVO_SIGN_HEX_LEN + 1];
  __sha256_string("abc", 3, out);
  EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  __sha256_string("", 0, out);
  EXPECT_STREQ(out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ApiCryptoTest, SafeFromSeveralThreads) {
  const Vector &v = kVectors[1];
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never moves and each thread writes only its own
  // element without a lock.
  std::vector<std::string> results(4);
  for (size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        results[t] = sign(v.body, v.key);
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  for (const auto &r : results) {
    EXPECT_EQ(r, v.signature);
  }
}

}  // namespace
