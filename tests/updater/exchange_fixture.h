// The daemon state of StateTest plus what the server exchange needs: a node identifier, a test
// certificate authority, the reference server on 127.0.0.1 and a server.json naming them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kivo_curl.h"
#include "kivo_request.h"
#include "kivo_server_fixture.h"
#include "state_fixture.h"

namespace kivo::test {

inline constexpr const char *kSigningKey = "Q2w3E4r5T6y7U8i9O0pZ";
inline constexpr const char *kNodeId = "node-17";

class ExchangeTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    kivo_option_info->node_id = kNodeId;
  }
  void TearDown() override {
    kivo_request_url_destroy();
    kivo_curl_set_ca_file("");
    server.reset();
    StateTest::TearDown();
  }

  /// Makes the authorities and starts the reference server with the package directory
  /// dir/"repo"; false (with a failure) when that does not work.
  bool start_server(const std::string &key = kSigningKey) {
    if (!make_test_ca(dir.path(), "good", ca) || !make_test_ca(dir.path(), "other", other)) {
      return false;
    }
    server = std::make_unique<ReferenceServer>(dir.path(), ca.server_cert, ca.server_key, key,
                                               dir / "repo");
    return server->started();
  }

  /// Writes etc/server.json (mode 0600) with URL, KEY and the CA file CA ("" for none).
  void write_settings(const std::string &url, const std::string &key, const std::string &ca_file,
                      mode_t mode = 0600) {
    std::string text = "{\"server_url\": \"" + url + "\", \"signing_key\": \"" + key + "\"";
    if (!ca_file.empty()) {
      text += ", \"ca_file\": \"" + ca_file + "\"";
    }
    write_file(settings_path(), text + "}");
    ASSERT_EQ(chmod(settings_path().c_str(), mode), 0);
  }
  std::string settings_path() const { return dir / "etc/server.json"; }

  /// Settings for the running reference server trusting the good authority.
  void write_good_settings() { write_settings(server->base_url(), kSigningKey, ca.ca_cert); }

  TestCa ca, other;
  std::unique_ptr<ReferenceServer> server;
};

/// ExchangeTest with the reference server running and trusted, serving the manifests put here.
class ServedExchangeTest : public ExchangeTest {
 protected:
  void SetUp() override {
    ExchangeTest::SetUp();
    ASSERT_TRUE(start_server());
    kivo_curl_set_ca_file(ca.ca_cert);
  }
  /// Serves TEXT as the manifest of APP at VERSION.
  void put_manifest(const std::string &app, const std::string &version, const std::string &text) {
    const std::string d = dir / ("repo/packages/" + app + "/" + version);
    ASSERT_EQ(kivo_mkdir_recursive(d.c_str(), 0755), 0);
    write_file(d + "/kpkg_config.json", text);
  }
};

}  // namespace kivo::test
