// Signed packages: the package key, the signature fetched beside the manifest and checked before
// the record is registered, the refusals the intake reports, and the data digest of data_url.
#include "kivo_package_signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "exchange_fixture.h"
#include "kivo_execute_unpack.h"
#include "kivo_handle.h"
#include "kivo_hash.h"
#include "kivo_package_manifest.h"
#include "kivo_task_intake.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using pkey_ptr = c_handle<EVP_PKEY, EVP_PKEY_free>;
using bio_ptr = c_handle<BIO, BIO_free>;
using md_ctx_ptr = c_handle<EVP_MD_CTX, EVP_MD_CTX_free>;

// An Ed25519 key pair made for the test, signing as the package builder does.
class TestKey {
 public:
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  explicit TestKey(EVP_PKEY *key) : key_(key) {}
  // The public key as a PEM block.
  std::string public_pem() const {
    bio_ptr bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key_.get()), 1);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }
  // The public key of a fresh P-256 key as a PEM block: a key of another kind.
  static std::string ec_public_pem() {
    TestKey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return ec.public_pem();
  }
  // The signature file's line for TEXT: base64 of the signature and a newline.
  std::string sign(const std::string &text) const {
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    unsigned char sig[64];
    size_t size = sizeof sig;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &size,
                             reinterpret_cast<const unsigned char *>(text.data()), text.size()),
              1);
    unsigned char b64[100] = {};
    EVP_EncodeBlock(b64, sig, static_cast<int>(size));
    return reinterpret_cast<const char *>(b64) + std::string("\n");
  }

 private:
  pkey_ptr key_;
};

std::string manifest(const std::string &version, const std::string &digests,
                     const std::string &extra = "") {
  return R"({"app_name":"web","version":")" + version + R"(","filename":"web.kpkg",)" + digests +
         R"(,"installation_path":"/opt/web")" + extra + "}";
}
const std::string kSha = R"("sha256sum":")" + std::string(64, 'a') + R"(")";

class SignedTest : public ServedExchangeTest {
 protected:
  void TearDown() override {
    (void)kivo_package_key_load(std::nullopt);
    ServedExchangeTest::TearDown();
  }
  // Writes the key file with the public keys of KEYS and makes it the package key.
  int use_keys(const std::vector<const TestKey *> &keys) {
    std::string pem;
    for (const TestKey *k : keys) {
      pem += k->public_pem();
    }
    write_file(key_file(), pem);
    return kivo_package_key_load(key_file());
  }
  std::string key_file() const { return dir / "etc/fleet.pem"; }
  // Serves TEXT as the manifest of web at VERSION, with SIGNATURE as its signature file unless
  // none.
  void serve(const std::string &version, const std::string &text,
             const std::optional<std::string> &signature) {
    put_manifest("web", version, text);
    if (signature) {
      write_file(dir / ("repo/packages/web/" + version + "/kpkg_config.json.sig"), *signature);
    }
  }
  kivo_package *fetch(const std::string &version, std::string &error_msg) {
    return kivo_package_get_config_from_server("web", version.c_str(), server->base_url().c_str(),
                                               true, &error_msg);
  }

  TestKey fleet, next, stranger;
};

TEST_F(SignedTest, SignedManifestIsRegisteredAndKeptWithItsSignature) {
  ASSERT_EQ(use_keys({&fleet}), 0);
  const std::string text = manifest("2.0", kSha);
  serve("2.0", text, fleet.sign(text));
  std::string error_msg;
  kivo_package *p = fetch("2.0", error_msg);
  ASSERT_NE(p, nullptr) << take_log();
  EXPECT_EQ(error_msg, "");
  EXPECT_THAT(take_log(), HasSubstr("package signature verified: web 2.0"));
  EXPECT_TRUE(server->logged("GET /packages/web/2.0/kpkg_config.json.sig")) << server->log();
  // Beside the record file: the manifest's bytes as served and the signature, for a later check.
  EXPECT_EQ(read_file(store() + "/web/2.0/kpkg_config.json"), text);
  EXPECT_EQ(read_file(store() + "/web/2.0/kpkg_config.json.sig"), fleet.sign(text));
  EXPECT_TRUE(exists(store() + "/web/2.0/kpkg_info.json"));
}

// Each refusal registers nothing, names the package in the task's message and logs the reason.
TEST_F(SignedTest, Refusals) {
  ASSERT_EQ(use_keys({&fleet}), 0);
  struct Case {
    const char *name;
    std::string text;                      // served as the manifest of 2.0
    std::optional<std::string> signature;  // served beside it
    const char *message;
    const char *reason;
  };
  const std::string good = manifest("2.0", kSha);
  const std::string older = manifest("1.0", kSha);
  const std::string md5_only = manifest("2.0", R"("md5sum":"0123")");
  const std::string url_data =
      manifest("2.0", kSha, R"(,"data_type":"url","data_url":"https://d/web.tar")");
  const std::string sig = fleet.sign(good);
  const Case cases[] = {
      {"no signature", good, std::nullopt, "Unsigned package: web 2.0",
       "unsigned package: web 2.0"},
      {"empty signature", good, "", "Unsigned package: web 2.0", "unsigned package: web 2.0"},
      {"digest swapped after signing",
       manifest("2.0", R"("sha256sum":")" + std::string(64, 'b') + "\""), sig,
       "Package signature invalid: web 2.0", "no package key verifies"},
      {"another version's manifest", older, fleet.sign(older), "Package signature invalid: web 2.0",
       "is for version \"1.0\""},
      {"MD5 only", md5_only, fleet.sign(md5_only), "Package signature invalid: web 2.0",
       "has no sha256sum"},
      {"data_url without its digest", url_data, fleet.sign(url_data),
       "Package signature invalid: web 2.0", "without a data_sha256sum"},
      {"unknown key", good, stranger.sign(good), "Package signature invalid: web 2.0",
       "no package key verifies"},
      {"not base64", good, "not base64!\n", "Package signature invalid: web 2.0", "is not base64"},
      {"two lines", good, sig + sig, "Package signature invalid: web 2.0", "is not base64"},
      {"short", good, "AAAA\n", "Package signature invalid: web 2.0", "holds 3 bytes, not 64"},
  };
  for (const Case &c : cases) {
    serve("2.0", c.text, c.signature);
    if (!c.signature) {
      unlink((dir / "repo/packages/web/2.0/kpkg_config.json.sig").c_str());
    }
    take_log();
    std::string error_msg;
    EXPECT_EQ(fetch("2.0", error_msg), nullptr) << c.name;
    EXPECT_EQ(error_msg, c.message) << c.name;
    EXPECT_THAT(take_log(), HasSubstr(c.reason)) << c.name;
    EXPECT_EQ(kivo_package_sub_list_find("web", true), nullptr) << c.name;
    EXPECT_FALSE(exists(store() + "/web/2.0")) << c.name;
  }
}

// Several keys let a fleet rotate: any of them verifies.
TEST_F(SignedTest, EveryKeyOfTheFileVerifies) {
  ASSERT_EQ(use_keys({&fleet, &next}), 0);
  for (const TestKey *k : {&fleet, &next}) {
    const std::string text = manifest("2.0", kSha);
    serve("2.0", text, k->sign(text));
    std::string error_msg;
    EXPECT_NE(fetch("2.0", error_msg), nullptr) << take_log();
  }
  const std::string text = manifest("3.0", kSha);
  serve("3.0", text, stranger.sign(text));
  std::string error_msg;
  EXPECT_EQ(fetch("3.0", error_msg), nullptr);
}

// A key file that cannot be used refuses every install before anything is fetched.
TEST_F(SignedTest, UnusableKeyRefusesEveryInstall) {
  const TestKey key;
  const std::string pem = key.public_pem();
  struct Case {
    const char *name;
    std::optional<std::string> content;  // none: no file
    const char *reason;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "cannot be opened"},
      {"empty file", "", "no public key in it"},
      {"private key only", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "no public key in it"},
      {"damaged block", pem.substr(0, 40) + "!!" + pem.substr(42), "public key 1 does not parse"},
      {"damaged second block", pem + pem.substr(0, pem.size() - 10), "public key 2 does not parse"},
      {"EC key", TestKey::ec_public_pem(), "public key 1 is not an Ed25519 key"},
  };
  const std::string text = manifest("2.0", kSha);
  serve("2.0", text, key.sign(text));
  for (const Case &c : cases) {
    unlink(key_file().c_str());
    if (c.content) {
      write_file(key_file(), *c.content);
    }
    take_log();
    EXPECT_EQ(kivo_package_key_load(key_file()), -1) << c.name;
    EXPECT_EQ(kivo_package_key_get(), kivo_package_key_state::unusable) << c.name;
    const std::string log = take_log();
    EXPECT_THAT(log, HasSubstr("ERROR[4]: package key " + key_file() + " is unusable (" + c.reason))
        << c.name << ": " << log;
    std::string error_msg;
    EXPECT_EQ(fetch("2.0", error_msg), nullptr) << c.name;
    EXPECT_EQ(error_msg, "Package key unusable") << c.name;
  }
  EXPECT_THAT(server->log(), Not(HasSubstr("GET /packages"))) << server->log();
  // A key file that others may change is refused: whoever can write it chooses what is installed.
  write_file(key_file(), pem);
  ASSERT_EQ(chmod(key_file().c_str(), 0664), 0);
  take_log();
  EXPECT_EQ(kivo_package_key_load(key_file()), -1);
  EXPECT_THAT(take_log(), HasSubstr("writable by no one else; it has owner"));
  ASSERT_EQ(chmod(key_file().c_str(), 0644), 0);
  EXPECT_EQ(kivo_package_key_load(key_file()), 0);
  // A member with no usable name counts as an unusable key, not as no key.
  EXPECT_EQ(kivo_package_key_load(""), -1);
  EXPECT_EQ(kivo_package_key_get(), kivo_package_key_state::unusable);
}

// Without a key nothing changes: no signature is asked for and an unsigned manifest is taken.
TEST_F(SignedTest, WithoutKeyUnsignedManifestsAreTaken) {
  ASSERT_EQ(kivo_package_key_load(std::nullopt), 0);
  serve("2.0", manifest("2.0", R"("md5sum":"0123")"), std::nullopt);
  std::string error_msg;
  EXPECT_NE(fetch("2.0", error_msg), nullptr);
  EXPECT_EQ(error_msg, "");
  EXPECT_THAT(server->log(), Not(HasSubstr(".sig")));
  EXPECT_FALSE(exists(store() + "/web/2.0/kpkg_config.json.sig"));
}

// The package key comes from server.json; a plain-HTTP source needs no WARN with it.
TEST_F(SignedTest, SettingsNameTheKeyAndPlainSourcesNeedNoWarning) {
  write_file(key_file(), fleet.public_pem());
  write_settings(server->base_url(), kSigningKey, ca.ca_cert);
  std::string text = read_file(settings_path());
  text.pop_back();
  write_file(settings_path(), text + ", \"package_key\": \"" + key_file() + "\"}");
  {
    std::lock_guard lk(kivo_request_init_mutex);
    ASSERT_EQ(kivo_request_url_init(), 0);
  }
  EXPECT_EQ(kivo_package_key_get(), kivo_package_key_state::usable);

  const std::string signed_text = manifest("2.0", kSha);
  const std::string signature = fleet.sign(signed_text);
  CannedHttpServer plain([&](const std::string &request) {
    const std::string body = request.find(".sig ") != std::string::npos ? signature : signed_text;
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  });
  const std::string src = plain.url("");
  take_log();
  EXPECT_NE(kivo_package_get_config_from_server("web", "2.0", src.c_str(), true), nullptr);
  const std::string log = take_log();
  EXPECT_THAT(log, Not(HasSubstr("plain HTTP")));
  EXPECT_THAT(log, HasSubstr("package signature verified: web 2.0"));
}

// The intake completes a refused install at once with the refusal's message.
TEST_F(SignedTest, IntakeReportsTheRefusal) {
  const std::string text = manifest("2.0", kSha);
  serve("2.0", text, std::nullopt);
  auto receive = [&](int32_t id, const char *version) {
    auto p = std::make_unique<kivo_proto_task>();
    p->id = id;
    p->app_name = "web";
    p->action = KIVO_TASK_ACTION_INSTALL;
    p->target_version = version;
    p->src = server->base_url();
    kivo_proto_task_list_add(std::move(p), true);
    kivo_proto_task_list_process();
    const auto *n =
        kivo_list_find_node(kivo_completed_task_list.get(), KIVO_TASK_FIND_BY_ID, &id, true);
    return n != nullptr ? n->data->error_msg.value_or("") : "(not completed)";
  };
  ASSERT_EQ(use_keys({&fleet}), 0);
  EXPECT_EQ(receive(1, "2.0"), "Unsigned package: web 2.0");
  unlink(key_file().c_str());
  EXPECT_EQ(kivo_package_key_load(key_file()), -1);
  EXPECT_EQ(receive(2, "3.0"), "Package key unusable");
  EXPECT_EQ(kivo_pending_task_list->count, 0u);
  EXPECT_THAT(server->log(), Not(HasSubstr("/3.0/")));
}

// ---------------------------------------------------------------------------------------------
// The digest of data fetched from data_url, checked in the unpack step whether signed or not

class DataDigestTest : public SignedTest {
 protected:
  // Registers web 2.0 with its data at the reference server and DIGEST as its data_sha256sum;
  // returns the install task.
  kivo_task *prepare(const std::optional<std::string> &digest) {
    const std::string repo = dir / "repo/packages/web/2.0";
    EXPECT_EQ(kivo_mkdir_recursive((dir / "tree").c_str(), 0755), 0);
    EXPECT_EQ(kivo_mkdir_recursive(repo.c_str(), 0755), 0);
    write_file(dir / "tree/hello.txt", "hello\n");
    const std::string tar = "tar -cf " + repo + "/data.tar -C " + (dir / "tree") + " .";
    EXPECT_EQ(system(tar.c_str()), 0);
    auto p = std::make_unique<kivo_package>();
    p->app_name = "web";
    p->version = "2.0";
    p->src = server->base_url();
    p->filename = "web.kpkg";
    p->sha256sum = std::string(64, '0');
    p->installation_path = dir / "opt/web";
    p->data_type = KIVO_PACKAGE_DATA_TYPE_URL;
    p->data_url = server->base_url() + "/packages/web/2.0/data.tar";
    p->data_sha256sum = digest;
    EXPECT_EQ(kivo_package_add(std::move(p), true), 0);
    EXPECT_EQ(kivo_mkdir_recursive((store() + "/web/2.0").c_str(), 0755), 0);
    auto t = std::make_unique<kivo_task>();
    t->id = 7;
    t->app_name = "web";
    t->target_version = "2.0";
    t->action = KIVO_TASK_ACTION_INSTALL;
    task_ = t.get();
    kivo_list_tail_add(kivo_pending_task_list.get(), std::move(t), true);
    return task_;
  }
  std::string served_digest() {
    char sha[65] = "";
    EXPECT_EQ(kivo_sha256((dir / "repo/packages/web/2.0/data.tar").c_str(), sha), 0);
    return sha;
  }
  kivo_task *task_ = nullptr;
};

TEST_F(DataDigestTest, MatchingDataIsUnpacked) {
  kivo_task *t = prepare(std::nullopt);
  const std::string digest = served_digest();
  kivo_package_find("web", "2.0", true, true)->data_sha256sum = digest;
  EXPECT_EQ(kivo_execute_unpack(t, true, true), 0) << take_log();
  EXPECT_EQ(read_file(dir / "opt/web/hello.txt"), "hello\n");
}

TEST_F(DataDigestTest, OtherDataIsRemovedAndEndsTheTask) {
  kivo_task *t = prepare(std::string(64, 'c'));
  EXPECT_EQ(kivo_execute_unpack(t, true, true), -2);
  EXPECT_EQ(t->error_msg, "Data file sha256sum mismatch");
  EXPECT_THAT(take_log(), HasSubstr("data file sha256sum mismatch"));
  EXPECT_FALSE(exists(dir / "opt/web/hello.txt"));
  EXPECT_FALSE(exists(store() + "/web/2.0/data.tar"));
}

// The member is read from the manifest and kept in the record file across a restart.
TEST_F(DataDigestTest, DigestIsReadAndKept) {
  const std::string digest(64, 'd');
  serve("2.0",
        manifest("2.0", kSha,
                 R"(,"data_type":"url","data_url":"https://d/w.tar","data_sha256sum":")" + digest +
                     "\""),
        std::nullopt);
  std::string error_msg;
  kivo_package *p = fetch("2.0", error_msg);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->data_sha256sum, digest);
  kivo_package_list_destroy();
  ASSERT_EQ(kivo_package_init(), 0);
  ASSERT_EQ(kivo_package_check_local(), 0);
  const kivo_package *reloaded = kivo_package_find("web", "2.0", true, true);
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->data_sha256sum, digest);
}

}  // namespace
}  // namespace kivo::test
