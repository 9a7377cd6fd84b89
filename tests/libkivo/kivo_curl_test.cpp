#include "kivo_curl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "kivo_server_fixture.h"
#include "test_support.h"

namespace {

using kivo::test::CannedHttpServer;
using kivo::test::read_file;
using kivo::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string response(int status, const std::string &body, const std::string &extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra + "\r\n" + body;
}

const std::vector<std::string> kHeaders = {
    "X-Kivo-Signature: abc", "Content-Type: application/json", "Cache-Control: no-cache"};

TEST(CurlRequestTest, SendsMethodHeadersAndBody) {
  CannedHttpServer server([](const std::string &) { return response(200, "{\"tasks\":null}"); });
  struct Case {
    const char *method;
    const char *expected_line;
  };
  for (const Case &c : {Case{"POST", "POST /p HTTP/1.1"}, Case{"PUT", "PUT /p HTTP/1.1"},
                        Case{"PATCH", "PATCH /p HTTP/1.1"}}) {
    std::optional<std::string> reply;
    EXPECT_EQ(
        kivo_curl_cmd_dynamic_buffer(c.method, server.url("/p"), kHeaders, "{\"a\":1}", reply, 10),
        200);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "{\"tasks\":null}");
    const std::string request = server.requests().back();
    EXPECT_THAT(request, StartsWith(c.expected_line));
    EXPECT_THAT(request, HasSubstr("User-Agent: libcurl\r\n"));
    EXPECT_THAT(request, HasSubstr("X-Kivo-Signature: abc\r\nContent-Type: application/json\r\n"
                                   "Cache-Control: no-cache\r\n"));
    EXPECT_THAT(request, testing::EndsWith("\r\n\r\n{\"a\":1}"));
  }
}

TEST(CurlRequestTest, EmptyBodyIsSentAsEmpty) {
  CannedHttpServer server([](const std::string &) { return response(200, ""); });
  std::optional<std::string> reply;
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("POST", server.url("/p"), {}, {}, reply, 10), 200);
  EXPECT_THAT(server.requests().back(), HasSubstr("Content-Length: 0\r\n"));
}

TEST(CurlRequestTest, StatusRules) {
  CannedHttpServer server([](const std::string &request) {
    if (request.find(" /empty ") != std::string::npos) {
      return response(204, "");
    }
    if (request.find(" /moved ") != std::string::npos) {
      return response(302, "moved", "Location: /final\r\n");
    }
    return response(404, "no such thing");
  });
  std::optional<std::string> reply;
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", server.url("/empty"), {}, "", reply, 10), 204);
  EXPECT_EQ(reply, std::optional<std::string>(""));
  // Redirects are returned, not followed.
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", server.url("/moved"), {}, "", reply, 10), 302);
  EXPECT_EQ(reply, std::optional<std::string>("moved"));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", server.url("/x"), {}, "", reply, 10), 404);
  EXPECT_EQ(reply, std::optional<std::string>("no such thing"));
  // A method outside the four gives -1 and no reply, and sends nothing.
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("DELETE", server.url("/x"), {}, "", reply, 10), -1);
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(CurlRequestTest, RefusedConnectionAndOtherSchemes) {
  std::optional<std::string> reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(kivo::test::unused_port()) + "/";
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("POST", url, kHeaders, "{}", reply, 10), 0);
  EXPECT_EQ(reply, std::optional<std::string>(""));
  TempDir dir;
  kivo::test::write_file(dir / "secret", "secret");
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", "file://" + (dir / "secret"), {}, "", reply, 10),
            0);
  EXPECT_EQ(reply, std::optional<std::string>(""));
}

TEST(CurlRequestTest, ReplyOverTheCapIsCutOffAndDropped) {
  const std::string big(64 * 1024, 'x');
  CannedHttpServer server([&](const std::string &) { return response(200, big); });
  std::optional<std::string> reply;
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", server.url("/big"), {}, "", reply, 10, 1000), 0);
  EXPECT_EQ(reply, std::optional<std::string>(""));
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", server.url("/big"), {}, "", reply, 10, big.size()),
            200);
  EXPECT_EQ(reply->size(), big.size());
}

// A status line followed by a body that is cut off or never ends is no reply, whatever the status.
TEST(CurlRequestTest, TransferFailedAfterTheStatusGivesNoStatus) {
  CannedHttpServer server([](const std::string &request) -> std::string {
    if (request.find(" /head-only ") != std::string::npos) {
      return "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n";
    }
    return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"tasks\":null}";
  });
  std::optional<std::string> reply;
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("POST", server.url("/cut"), kHeaders, "{}", reply, 10), 0);
  EXPECT_EQ(reply, std::optional<std::string>("{\"tasks\":null}")) << "what arrived is kept";
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", server.url("/head-only"), {}, "", reply, 10), 0);
}

TEST(CurlUrlTest, PathSegmentsKeepWhatASegmentMayHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"edge:7", "edge:7"},
      {"1.0+b1", "1.0+b1"},
      {"user@host", "user@host"},
      {"a-z_A.Z~0!$&'()*,;=", "a-z_A.Z~0!$&'()*,;="},
      {"a/b", "a%2Fb"},
      {"50%", "50%25"},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"[v6]", "%5Bv6%5D"},
      {"quote\"back\\", "quote%22back%5C"},
      {"tab\tnl\n", "tab%09nl%0A"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto &[in, out] : cases) {
    EXPECT_EQ(kivo_url_escape_segment(in), out) << in;
  }
}

TEST(CurlRequestTest, GlobalInitFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] { kivo_curl_global_init(); });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(kivo_curl_global_init_flag, 1u);
}

// HTTPS against the reference server with a test authority.
class CurlTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivo::test::make_test_ca(dir.path(), "good", ca));
    ASSERT_TRUE(kivo::test::make_test_ca(dir.path(), "other", other));
    const std::string pkg = dir / "repo/packages/APP/1.0";
    ASSERT_EQ(system(("mkdir -p " + pkg).c_str()), 0);
    payload.resize(3 * 1024 * 1024 + 17);
    for (size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    kivo::test::write_file(pkg + "/app.kpkg", payload);
    server = std::make_unique<kivo::test::ReferenceServer>(
        dir.path(), ca.server_cert, ca.server_key, "Abcdefghij0123456789", dir / "repo");
    ASSERT_TRUE(server->started());
  }
  void TearDown() override { kivo_curl_set_ca_file(""); }

  TempDir dir;
  kivo::test::TestCa ca, other;
  std::string payload;
  std::unique_ptr<kivo::test::ReferenceServer> server;
};

TEST_F(CurlTlsTest, VerifiedPeerOnly) {
  const std::string url = server->base_url() + "/packages/APP/1.0/app.kpkg";
  std::optional<std::string> reply;
  kivo_curl_set_ca_file(other.ca_cert);
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", url, {}, "", reply, 10), 0);
  EXPECT_EQ(kivo_download_file("GET", url, {}, "", 50, 300, dir / "out"), 0);
  EXPECT_EQ(read_file(dir / "out"), "");
  EXPECT_THAT(server->log(), HasSubstr("TLS handshake failed"));
  EXPECT_THAT(server->log(), testing::Not(HasSubstr("GET /packages")));

  kivo_curl_set_ca_file(ca.ca_cert);
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", url, {}, "", reply, 10), 200);
  EXPECT_TRUE(reply == payload);
}

// A certificate of the trusted authority for another host name is refused.
TEST(CurlTlsHostTest, HostNameIsVerified) {
  TempDir dir;
  kivo::test::TestCa ca;
  ASSERT_TRUE(kivo::test::make_test_ca(dir.path(), "named", ca, "DNS:updates.example"));
  kivo::test::ReferenceServer server(dir.path(), ca.server_cert, ca.server_key, "Abcdefghij01");
  ASSERT_TRUE(server.started());
  kivo_curl_set_ca_file(ca.ca_cert);
  std::optional<std::string> reply;
  EXPECT_EQ(
      kivo_curl_cmd_dynamic_buffer("GET", server.base_url() + "/packages/a/b/c", {}, "", reply, 10),
      0);
  kivo_curl_set_ca_file("");
  EXPECT_THAT(server.log(), testing::Not(HasSubstr("GET /packages")));
}

TEST_F(CurlTlsTest, StreamsLargeFile) {
  kivo_curl_set_ca_file(ca.ca_cert);
  const std::string url = server->base_url() + "/packages/APP/1.0/app.kpkg";
  EXPECT_EQ(kivo_download_file("GET", url, {}, "", 50, 300, dir / "out"),
            static_cast<int64_t>(payload.size()));
  EXPECT_TRUE(read_file(dir / "out") == payload);
}

TEST(CurlDownloadTest, LocalPathIsCopied) {
  TempDir dir;
  kivo::test::write_file(dir / "in", "local content");
  EXPECT_EQ(kivo_download_file("GET", dir / "in", {}, "", 50, 300, dir / "out"), 13);
  EXPECT_EQ(read_file(dir / "out"), "local content");
}

TEST(CurlDownloadTest, ErrorPageRedirectAndCutTransfer) {
  CannedHttpServer server([](const std::string &request) -> std::string {
    if (request.find(" /moved ") != std::string::npos) {
      return response(301, "", "Location: /final\r\n");
    }
    if (request.find(" /final ") != std::string::npos) {
      return response(200, "final body");
    }
    if (request.find(" /cut ") != std::string::npos) {
      return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'c');
    }
    return response(404, "not found page");
  });
  TempDir dir;
  struct Case {
    const char *path;
    int64_t result;
    std::string content;
  };
  for (const Case &c : {Case{"/missing", 14, "not found page"}, Case{"/moved", 10, "final body"},
                        Case{"/cut", 5000, std::string(5000, 'c')}}) {
    EXPECT_EQ(kivo_download_file("GET", server.url(c.path), {}, "", 50, 300, dir / "out"), c.result)
        << c.path;
    EXPECT_EQ(read_file(dir / "out"), c.content) << c.path;
  }
  const std::vector<std::string> requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests[0], HasSubstr("User-Agent: libkivo\r\n"));
}

TEST(CurlDownloadTest, RefusedConnectionAndBadOutput) {
  TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(kivo::test::unused_port()) + "/f";
  int64_t r = kivo_download_file("GET", url, {}, "", 50, 300, dir / "out");
  EXPECT_TRUE(r == 0 || r == -1) << r;
  EXPECT_EQ(read_file(dir / "out"), "");
  kivo::test::write_file(dir / "in", "x");
  EXPECT_EQ(kivo_download_file("GET", dir / "in", {}, "", 50, 300, dir / "no/such/dir/out"), -2);
  EXPECT_EQ(kivo_download_file("GET", "ftp://127.0.0.1/f", {}, "", 50, 300, dir / "out"), -1);
}

// Closing one stream leaves another open stream working.
TEST_F(CurlTlsTest, StreamsAreIndependent) {
  kivo_curl_set_ca_file(ca.ca_cert);
  const std::string url = server->base_url() + "/packages/APP/1.0/app.kpkg";
  url_file_ptr a = url_fopen(url, "GET", {}, "", 50, 300);
  ASSERT_TRUE(a);
  std::string got_a, got_b;
  char buf[40960];
  size_t n = url_fread(buf, sizeof buf, a.get());
  got_a.append(buf, n);
  {
    url_file_ptr b = url_fopen(url, "GET", {}, "", 50, 300);
    ASSERT_TRUE(b);
    while ((n = url_fread(buf, sizeof buf, b.get())) > 0) {
      got_b.append(buf, n);
    }
  }
  while ((n = url_fread(buf, sizeof buf, a.get())) > 0) {
    got_a.append(buf, n);
  }
  EXPECT_TRUE(got_a == payload) << got_a.size();
  EXPECT_TRUE(got_b == payload) << got_b.size();
}

}  // namespace
