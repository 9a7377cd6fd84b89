// Ed25519 keys and signatures: the PEM key reader, the strict signature line reader and the
// check, against the first test vector of the Ed25519 definition (empty message).
#include "kivo_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace kivo::test {
namespace {

const std::string kKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";
// The 88 characters with two padding signs carry 22 * 3 - 2 = 64 bytes, the length the line reader
// insists on.
const std::string kSignature =
    "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==";

TEST(KivoSignature, VectorVerifiesAndNothingElseDoes) {
  std::string reason;
  auto keys = kivo_signature_keys_parse(kKeyPem, reason);
  ASSERT_TRUE(keys) << reason;
  // Asserted, not just expected, because the lines below index the first key.
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0][0], 0xd7);
  auto sig = kivo_signature_parse(kSignature + "\n", reason);
  ASSERT_TRUE(sig) << reason;
  EXPECT_TRUE(kivo_signature_verify((*keys)[0], *sig, ""));
  // Each refusal changes one thing against the accepted check: the message, one signature bit or
  // one key bit. A verifier that ignored one of the three would fail here.
  EXPECT_FALSE(kivo_signature_verify((*keys)[0], *sig, "x"));
  kivo_signature flipped = *sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(kivo_signature_verify((*keys)[0], flipped, ""));
  kivo_signature_key other = (*keys)[0];
  other[0] ^= 1;
  EXPECT_FALSE(kivo_signature_verify(other, *sig, ""));
}

TEST(KivoSignature, SignatureLineIsStrict) {
  struct Case {
    const char *name;
    std::string text;
    const char *reason;  // nullptr: accepted
  };
  const std::string body = kSignature.substr(0, kSignature.size() - 2);  // without "=="
  const Case cases[] = {
      {"bare", kSignature, nullptr},
      {"one newline", kSignature + "\n", nullptr},
      {"two newlines", kSignature + "\n\n", "is not base64"},
      {"carriage return", kSignature + "\r\n", "is not base64"},
      {"leading space", " " + kSignature, "is not base64"},
      {"padding missing", body, "is not base64"},
      {"padding inside", body.substr(0, 8).append("==").append(body.substr(10)).append("=="),
       "is not base64"},
      {"bits left in the padding", body.substr(0, body.size() - 1).append("D=="), "is not base64"},
      {"url alphabet",
       [] {
         std::string url = kSignature;
         url[url.find('+')] = '-';
         return url;
       }(),
       "is not base64"},
      {"empty", "", "is empty"},
      {"newline only", "\n", "is empty"},
      {"too short", "AAAA", "holds 3 bytes, not 64"},
      {"too long", "AAAA" + kSignature, "holds 67 bytes, not 64"},
  };
  for (const Case &c : cases) {
    std::string reason;
    auto sig = kivo_signature_parse(c.text, reason);
    if (c.reason == nullptr) {
      EXPECT_TRUE(sig) << c.name << ": " << reason;
    } else {
      EXPECT_FALSE(sig) << c.name;
      EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
    }
  }
}

TEST(KivoSignature, KeyFileWithSeveralBlocks) {
  TempDir dir;
  // Other blocks and text around the keys are passed over; every public key is kept in order.
  write_file(dir / "keys.pem",
             "# fleet keys\n-----BEGIN CERTIFICATE-----\nAAAA\n"
             "-----END CERTIFICATE-----\n" +
                 kKeyPem + "comment\n" + kKeyPem);
  std::string reason;
  auto keys = kivo_signature_keys_load(dir / "keys.pem", reason);
  ASSERT_TRUE(keys) << reason;
  EXPECT_EQ(keys->size(), 2u);
  EXPECT_FALSE(kivo_signature_keys_load(dir / "none.pem", reason));
  EXPECT_NE(reason.find("cannot be opened"), std::string::npos) << reason;
  // The key at the end is a good one and the newlines alone are one over the limit, so the refusal
  // comes from the length.
  write_file(dir / "big.pem", std::string(KIVO_SIGNATURE_KEY_FILE_MAX + 1, '\n') + kKeyPem);
  EXPECT_FALSE(kivo_signature_keys_load(dir / "big.pem", reason));
  EXPECT_NE(reason.find("longer than"), std::string::npos) << reason;
}

}  // namespace
}  // namespace kivo::test
