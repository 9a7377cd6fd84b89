/*
 * Runs the HTTP client functions against servers on the local machine and compares what a call
 * returns or writes with the requests the server recorded. Canned servers build answers by hand,
 * so a test can send a redirect, a wrong range or a body that stops early; the reference server
 * serves a package tree over TLS. The buffer call reports an HTTP status, the plain download a
 * byte count, and the resumable download 0 or -1 with details in a result struct. The CA file and
 * the last error text live outside the tests, so a test that sets the CA file has to reset it, and
 * the error text has to be read before another call.
 */
#include "kivo_curl.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// Content-Length is taken from the body, so the answer is complete by construction; tests that
// need a cut transfer write the raw text themselves. The blank line that ends the headers follows
// extra directly, so extra must bring its own line ending, as in "Location: /final\r\n".
std::string response(int status, const std::string &body, const std::string &extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra + "\r\n" + body;
}

// The order matters: SendsMethodHeadersAndBody looks for these three as one unbroken run of lines
// in the request.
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
    // The server list grows with each pass of the loop, so the last entry is the request just
    // made.
    const std::string request = server.requests().back();
    EXPECT_THAT(request, StartsWith(c.expected_line));
    // The buffer call names itself differently from kivo_download_file, which sends "libkivo".
    EXPECT_THAT(request, HasSubstr("User-Agent: libcurl\r\n"));
    EXPECT_THAT(request, HasSubstr("X-Kivo-Signature: abc\r\nContent-Type: application/json\r\n"
                                   "Cache-Control: no-cache\r\n"));
    // Matching the blank line together with the body at the end of the request shows that nothing
    // is put before or after the body.
    EXPECT_THAT(request, testing::EndsWith("\r\n\r\n{\"a\":1}"));
  }
}

// With no body the request still has to state a length of 0, so that the server does not have to
// guess whether a body follows.
TEST(CurlRequestTest, EmptyBodyIsSentAsEmpty) {
  CannedHttpServer server([](const std::string &) { return response(200, ""); });
  std::optional<std::string> reply;
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("POST", server.url("/p"), {}, {}, reply, 10), 200);
  EXPECT_THAT(server.requests().back(), HasSubstr("Content-Length: 0\r\n"));
}

TEST(CurlRequestTest, StatusRules) {
  CannedHttpServer server([](const std::string &request) {
    // The spaces around the path tie the match to the whole target in the request line, so a
    // longer path with the same start does not match.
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
  // Following the redirect would have added a request for /final, which this handler answers with
  // 404.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", server.url("/x"), {}, "", reply, 10), 404);
  EXPECT_EQ(reply, std::optional<std::string>("no such thing"));
  // A method outside the four gives -1 and no reply, and sends nothing.
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("DELETE", server.url("/x"), {}, "", reply, 10), -1);
  // The reply still held "no such thing" from the call before, so an empty optional shows that it
  // is reset and not just left alone.
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(CurlRequestTest, RefusedConnectionAndOtherSchemes) {
  std::optional<std::string> reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(kivo::test::unused_port()) + "/";
  // Status 0 means that no HTTP answer came. The reply is then present but empty, unlike the -1
  // case, where there is no reply at all.
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("POST", url, kHeaders, "{}", reply, 10), 0);
  EXPECT_EQ(reply, std::optional<std::string>(""));
  TempDir dir;
  // The file exists, so the 0 below comes from the scheme being refused and not from a missing
  // file.
  kivo::test::write_file(dir / "secret", "secret");
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", "file://" + (dir / "secret"), {}, "", reply, 10),
            0);
  EXPECT_EQ(reply, std::optional<std::string>(""));
}

// The last argument is the largest reply accepted. With 65536 bytes on offer a cap of 1000 fails
// the call and leaves an empty reply, not the first 1000 bytes; a cap of exactly 65536 succeeds,
// so the limit is inclusive.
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
    // This answer lacks the blank line that ends the headers. The other one has complete headers
    // but promises 100000 bytes and delivers 14. Both carry a 200 that must not reach the caller.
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
  // Input is raw text: a percent sign is escaped again ("50%" gives "50%25"), so passing an
  // already escaped segment would escape it twice. A slash must become %2F or it would split the
  // segment. Bytes outside ASCII are escaped one by one, so a two-byte UTF-8 character gives two
  // escapes. The NUL case needs the explicit length 5, because a string built from a plain literal
  // would end at the NUL.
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
  // The flag is a state and not a count: four calls still leave it at 1.
  EXPECT_EQ(kivo_curl_global_init_flag, 1u);
}

// HTTPS against the reference server with a test authority.
class CurlTlsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes the test framework skip the test body, so the tests can rely on the
  // certificates, the package file and a running server. The server certificate comes from "good";
  // "other" is an authority that did not issue it, used to provoke a refusal.
  void SetUp() override {
    ASSERT_TRUE(kivo::test::make_test_ca(dir.path(), "good", ca));
    ASSERT_TRUE(kivo::test::make_test_ca(dir.path(), "other", other));
    // The tree below repo mirrors the URL path, so this file is fetched as
    // /packages/APP/1.0/app.kpkg.
    const std::string pkg = dir / "repo/packages/APP/1.0";
    ASSERT_EQ(system(("mkdir -p " + pkg).c_str()), 0);
    // The odd 17 bytes make the size 3145745, which is no multiple of the 40960-byte buffer used
    // for streaming, so a short last block is covered too.
    payload.resize(3 * 1024 * 1024 + 17);
    for (size_t i = 0; i < payload.size(); ++i) {
      // The product alone would repeat every 256 bytes. Mixing in i >> 9 changes the pattern every
      // 512 bytes, so a neighbouring block that is lost, doubled or swapped shows up in the
      // comparison.
      payload[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    kivo::test::write_file(pkg + "/app.kpkg", payload);
    server = std::make_unique<kivo::test::ReferenceServer>(
        dir.path(), ca.server_cert, ca.server_key, "Abcdefghij0123456789", dir / "repo");
    ASSERT_TRUE(server->started());
  }
  // Runs after a failed test as well, so the authority chosen by one test does not carry over to
  // the next.
  void TearDown() override { kivo_curl_set_ca_file(""); }

  // Declared first and therefore destroyed last: the server, which works on files in this
  // directory, is gone before it.
  TempDir dir;
  kivo::test::TestCa ca, other;
  std::string payload;
  std::unique_ptr<kivo::test::ReferenceServer> server;
};

TEST_F(CurlTlsTest, VerifiedPeerOnly) {
  const std::string url = server->base_url() + "/packages/APP/1.0/app.kpkg";
  std::optional<std::string> reply;
  // The refusal comes first, so that the success further down has an error text to clear.
  kivo_curl_set_ca_file(other.ca_cert);
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", url, {}, "", reply, 10), 0);
  // The reason for the log: the host and the library's detailed text.
  EXPECT_THAT(
      kivo_curl_last_error(),
      testing::StartsWith("127.0.0.1: SSL certificate problem: unable to get local issuer"));
  EXPECT_EQ(kivo_download_file("GET", url, {}, "", 50, 300, dir / "out"), 0);
  EXPECT_EQ(read_file(dir / "out"), "");
  EXPECT_TRUE(server->logged("TLS handshake failed", 2)) << server->log();
  // No request line in the log means that the connection was given up before the path or any
  // header was sent.
  EXPECT_THAT(server->log(), testing::Not(HasSubstr("GET /packages")));

  kivo_curl_set_ca_file(ca.ca_cert);
  EXPECT_EQ(kivo_curl_cmd_dynamic_buffer("GET", url, {}, "", reply, 10), 200);
  // Comparing inside EXPECT_TRUE keeps 3 MiB of binary data out of the failure message; the other
  // large comparisons do the same.
  EXPECT_TRUE(reply == payload);
  EXPECT_EQ(kivo_curl_last_error(), "") << "a success clears the reason";
}

// A certificate of the trusted authority for another host name is refused.
TEST(CurlTlsHostTest, HostNameIsVerified) {
  TempDir dir;
  kivo::test::TestCa ca;
  ASSERT_TRUE(kivo::test::make_test_ca(dir.path(), "named", ca, "DNS:updates.example"));
  kivo::test::ReferenceServer server(dir.path(), ca.server_cert, ca.server_key, "Abcdefghij01");
  ASSERT_TRUE(server.started());
  // The issuing authority is trusted here, which leaves the name in the certificate as the reason
  // for refusal. The path need not exist: had the request got through, the call would have
  // returned the server's status and not 0.
  kivo_curl_set_ca_file(ca.ca_cert);
  std::optional<std::string> reply;
  EXPECT_EQ(
      kivo_curl_cmd_dynamic_buffer("GET", server.base_url() + "/packages/a/b/c", {}, "", reply, 10),
      0);
  // This test has no fixture to reset the CA file. The checks since it was set are EXPECTs, which
  // do not return early, so this line is reached even when they fail.
  kivo_curl_set_ca_file("");
  EXPECT_THAT(server.log(), testing::Not(HasSubstr("GET /packages")));
}

TEST_F(CurlTlsTest, StreamsLargeFile) {
  kivo_curl_set_ca_file(ca.ca_cert);
  const std::string url = server->base_url() + "/packages/APP/1.0/app.kpkg";
  // Success is reported as the number of bytes written, not as an HTTP status.
  EXPECT_EQ(kivo_download_file("GET", url, {}, "", 50, 300, dir / "out"),
            static_cast<int64_t>(payload.size()));
  EXPECT_TRUE(read_file(dir / "out") == payload);
}

TEST(CurlDownloadTest, LocalPathIsCopied) {
  TempDir dir;
  kivo::test::write_file(dir / "in", "local content");
  // A source without a scheme is read as a local file; 13 is the length of "local content".
  EXPECT_EQ(kivo_download_file("GET", dir / "in", {}, "", 50, 300, dir / "out"), 13);
  EXPECT_EQ(read_file(dir / "out"), "local content");
}

// Unlike the buffer call, this one follows redirects and gives no status. A 404 page is stored and
// counted like any other body (14 bytes), and a transfer cut at 5000 of 100000 bytes returns 5000.
// A positive result therefore says how much was written, not that the wanted file arrived whole.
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
    // The cases share one output file. After the 14 bytes of the first case, finding exactly the
    // 10 bytes of the second shows that old content is replaced.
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
  // Either value is accepted for a refused connection; what counts is that no content is left in
  // the output file.
  EXPECT_TRUE(r == 0 || r == -1) << r;
  EXPECT_EQ(read_file(dir / "out"), "");
  kivo::test::write_file(dir / "in", "x");
  // The source is readable, so -2 stands for an output file that cannot be opened, while -1 below
  // is the answer to a scheme that is not supported.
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
  // Stream a is now part way through its body and stays open while b is opened, read to the end
  // and closed at the end of the inner block. Reading a to its end afterwards shows that closing b
  // did not take anything a needs.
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

// ---------------------------------------------------------------------------------------------
// Resumable download.

// The start of the range a request asks for ("Range: bytes=N-"), or -1 without one.
long range_start(const std::string &request) {
  // Searching from the line break on makes sure that the match starts a header line. The searched
  // text is 15 characters long, so the number begins at at + 15, and stol stops at the dash:
  // "bytes=5000-" gives 5000.
  const size_t at = request.find("\r\nRange: bytes=");
  return at == std::string::npos ? -1 : std::stol(request.substr(at + 15));
}

// Answers like a server that knows ranges: a Range request gets a 206 with the rest of BODY.
std::string ranged_answer(const std::string &request, const std::string &body) {
  const long start = range_start(request);
  if (start < 0) {
    return response(200, body);
  }
  // The start must not lie beyond the end of the body, or substr throws. The last position in
  // Content-Range is inclusive: a start of 5000 in 200000 bytes gives "bytes 5000-199999/200000"
  // and 195000 bytes of body.
  const std::string rest = body.substr(static_cast<size_t>(start));
  return response(206, rest,
                  "Content-Range: bytes " + std::to_string(start) + "-" +
                      std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n");
}

std::string test_body() {
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    // Since 7 and 26 share no factor, the text runs through all 26 letters before it repeats. A
    // part joined at a wrong offset is noticed unless it is off by a multiple of 26.
    body[i] = static_cast<char>('a' + (i * 7) % 26);
  }
  return body;
}

TEST(CurlResumeTest, AnswersAndWhatTheyLeave) {
  const std::string body = test_body();
  CannedHttpServer server([&](const std::string &request) -> std::string {
    if (request.find(" /ranged ") != std::string::npos) {
      return ranged_answer(request, body);
    }
    if (request.find(" /whole ") != std::string::npos) {
      return response(200, body);  // ignores Range
    }
    if (request.find(" /moved ") != std::string::npos) {
      return response(302, "", "Location: /ranged\r\n");
    }
    if (request.find(" /other_range ") != std::string::npos) {
      // Answers a range from 0 to a Range request, then the whole file without one.
      return range_start(request) < 0
                 ? response(200, body)
                 : response(206, body.substr(0, 10), "Content-Range: bytes 0-9/200000\r\n");
    }
    return response(404, "not found page");
  });
  struct Case {
    const char *title;
    const char *path;
    size_t prefix;        // bytes of BODY already in the partial file
    std::string garbage;  // or these bytes
    int rc;
    long status;
    bool resumed;
    int64_t bytes;
    std::string content;
    long range_asked;  // start of the Range the server saw first, or -1
  };
  // The byte count covers this call alone: with 5000 bytes on disk a resumed transfer reports
  // 195000. In range_answered_with_200 the 11 stale bytes make the call ask for bytes from 11 on;
  // the server sends everything with 200, so the file is written again from 0 and none of the
  // stale bytes remain. A 404 fails the call and also empties the partial file.
  const Case cases[] = {
      {"whole", "/ranged", 0, "", 0, 200, false, 200000, body, -1},
      {"resumed", "/ranged", 5000, "", 0, 206, true, 195000, body, 5000},
      {"redirect_then_resumed", "/moved", 5000, "", 0, 206, true, 195000, body, 5000},
      {"range_answered_with_200", "/whole", 0, "stale bytes", 0, 200, false, 200000, body, 11},
      {"range_answered_with_other_range", "/other_range", 0, "stale", 0, 200, false, 200000, body,
       5},
      {"not_found", "/missing", 0, "", -1, 404, false, 0, "", -1},
      {"not_found_starts_over", "/missing", 0, "stale", -1, 404, false, 0, "", 5},
  };
  for (const Case &c : cases) {
    // A fresh directory for each case keeps the partial file of one case from being resumed by the
    // next.
    TempDir dir;
    const std::string partial = dir / "pkg.part";
    if (c.prefix > 0) {
      kivo::test::write_file(partial, body.substr(0, c.prefix));
    } else if (!c.garbage.empty()) {
      kivo::test::write_file(partial, c.garbage);
    }
    // The server and its request list are shared by all cases, so this marks where the requests of
    // the current case begin.
    const size_t seen = server.requests().size();
    // The watch sees the file as it is written: what it kept at the start, then every block.
    std::vector<int64_t> starts;
    std::string watched;
    kivo_download_watch watch;
    watch.start = [&](int fd, int64_t offset) {
      starts.push_back(offset);
      // Each start resets the copy to the kept length and fills it from the file. pread leaves the
      // file position alone, so the writer is not disturbed. Appending the data blocks must then
      // give the same bytes as the finished file.
      watched.assign(static_cast<size_t>(offset), '\0');
      return pread(fd, watched.data(), watched.size(), 0) == offset;
    };
    watch.data = [&](const char *data, size_t size) { watched.append(data, size); };
    kivo_download_result r;
    // A failing download prints its reason to stderr. Each capture has to be ended before the next
    // begins, since the framework allows one at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(kivo_download_resume(server.url(c.path), 10, 60, partial, {}, r, &watch), c.rc)
        << c.title;
    testing::internal::GetCapturedStderr();
    if (c.rc == 0) {
      // This has to be an ASSERT, because back() on an empty vector is undefined.
      ASSERT_FALSE(starts.empty()) << c.title;
      EXPECT_EQ(starts.back(), c.resumed ? static_cast<int64_t>(c.prefix) : 0) << c.title;
      EXPECT_TRUE(watched == c.content) << c.title;
    } else {
      EXPECT_TRUE(starts.empty()) << c.title << ": no body of a failed answer is written";
    }
    EXPECT_EQ(r.http_status, c.status) << c.title;
    EXPECT_EQ(r.complete, c.rc == 0) << c.title;
    EXPECT_EQ(r.resumed, c.resumed) << c.title;
    EXPECT_EQ(r.bytes, c.bytes) << c.title;
    EXPECT_TRUE(read_file(partial) == c.content) << c.title;
    // The mode is checked only where the call itself created the file; in the other cases it comes
    // from the helper that wrote the old content.
    if (c.prefix == 0 && c.garbage.empty()) {
      struct stat st {};
      ASSERT_EQ(stat(partial.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.title;
    }
    const std::vector<std::string> requests = server.requests();
    const std::string path = c.path;
    // Two requests are expected after a redirect, and also when the wrong range makes the call ask
    // again without a Range.
    ASSERT_EQ(requests.size(), seen + (path == "/moved" || path == "/other_range" ? 2 : 1))
        << c.title;
    // After a redirect the Range goes with the request that is answered.
    EXPECT_EQ(range_start(requests[seen + (path == "/moved" ? 1 : 0)]), c.range_asked) << c.title;
    if (path == "/other_range") {
      EXPECT_EQ(range_start(requests.back()), -1) << "the whole file is asked for again";
    }
  }
}

// A full file system: the reason names the partial file and the system's text.
TEST(CurlResumeTest, FullDiskIsNamedInTheReason) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  }
  const std::string body = test_body();
  CannedHttpServer server([&](const std::string &) { return response(200, body); });
  TempDir dir;
  const std::string small = dir / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  // The body of 200000 bytes is about three times what 64k can hold, so writing fails part way
  // through the transfer.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "tmpfs mounts are not available here";
  }
  const std::string partial = small + "/pkg.part";
  kivo_download_result r;
  testing::internal::CaptureStderr();
  const int rc = kivo_download_resume(server.url("/p"), 10, 60, partial, {}, r);
  testing::internal::GetCapturedStderr();
  // The text is copied before anything else can change it. No check that could return early stands
  // between the mount and the unmount, so the mount is not left behind.
  const std::string reason = kivo_curl_last_error();
  umount2(small.c_str(), MNT_DETACH);
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(reason, "cannot write " + partial + ": No space left on device");
}

// A transfer cut short keeps what arrived; the next call asks for the rest and completes.
TEST(CurlResumeTest, CutTransferIsContinued) {
  const std::string body = test_body();
  int answers = 0;
  CannedHttpServer server([&](const std::string &request) -> std::string {
    // The first answer stops after 70000 of the promised 200000 bytes; later ones honour the
    // Range. The second call therefore asks from 70000 on and receives the other 130000.
    if (answers++ == 0) {
      return "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body.substr(0, 70000);
    }
    return ranged_answer(request, body);
  });
  TempDir dir;
  const std::string partial = dir / "pkg.part";
  kivo_download_result r;
  testing::internal::CaptureStderr();
  EXPECT_EQ(kivo_download_resume(server.url("/p"), 10, 60, partial, {}, r), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.bytes, 70000);
  // The status survives a transfer that failed later, unlike in the buffer call, which gives 0 in
  // that case.
  EXPECT_EQ(r.http_status, 200);
  EXPECT_TRUE(read_file(partial) == body.substr(0, 70000));

  EXPECT_EQ(kivo_download_resume(server.url("/p"), 10, 60, partial, {}, r), 0);
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.bytes, 130000);
  EXPECT_TRUE(read_file(partial) == body);
  EXPECT_EQ(range_start(server.requests().back()), 70000);
}

// A new or empty partial file is written as it is, never truncated: on ext4 a truncated file is
// flushed to disk when it is closed, which would cost a large download a second or more.
TEST(CurlResumeTest, EmptyPartialFileIsNotTruncated) {
  const std::string body = test_body();
  CannedHttpServer server([&](const std::string &) { return response(200, body); });
  TempDir dir;
  const std::string partial = dir / "pkg.part";
  kivo::test::write_file(partial, "");
  // A truncation, even of an empty file, stamps the file with the time it happened.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  // This must come after the file is written, as writing would set the current time again.
  ASSERT_EQ(utimensat(AT_FDCWD, partial.c_str(), old_times, 0), 0);
  struct stat at_start {};
  kivo_download_watch watch;
  // The time is read in the start callback because the body has not been written yet; the first
  // block would change it as well. If the callback never ran, the zeroed struct would fail the
  // check below.
  watch.start = [&](int fd, int64_t) { return fstat(fd, &at_start) == 0; };
  kivo_download_result r;
  EXPECT_EQ(kivo_download_resume(server.url("/p"), 10, 60, partial, {}, r, &watch), 0);
  EXPECT_EQ(at_start.st_mtim.tv_sec, 1000000000) << "the empty file was truncated";
  // An empty partial file counts as nothing to resume, so no Range is sent.
  EXPECT_EQ(range_start(server.requests().back()), -1);
  EXPECT_TRUE(read_file(partial) == body);
}

// Cancelling ends the call while the server still holds its answer back.
TEST(CurlResumeTest, CancelAbortsWhileWaiting) {
  // These are declared before the server because its handler uses them; they are destroyed after
  // it.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  bool answered = false;
  CannedHttpServer server([&](const std::string &) {
    std::unique_lock lk(m);
    // The limit keeps the handler from blocking for good if the release never comes.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
    answered = true;
    return response(200, "late");
  });
  TempDir dir;
  kivo_download_result r;
  testing::internal::CaptureStderr();
  const int rc = kivo_download_resume(
      server.url("/p"), 10, 120, dir / "pkg.part", [&] { return !server.requests().empty(); }, r);
  const std::string err = testing::internal::GetCapturedStderr();
  {
    std::lock_guard lk(m);
    // The flag is read under the lock before the handler is released; afterwards it would become
    // true in any case and prove nothing.
    EXPECT_FALSE(answered) << "the call must end before the answer";
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.http_status, 0);
  EXPECT_EQ(read_file(dir / "pkg.part"), "");
  EXPECT_THAT(err, HasSubstr("Download failed: "));
}

// Over verified HTTPS; the reference server answers a Range request with the rest of the file.
TEST_F(CurlTlsTest, ResumeOverHttps) {
  kivo_curl_set_ca_file(ca.ca_cert);
  const std::string url = server->base_url() + "/packages/APP/1.0/app.kpkg";
  // With 1001 of 3145745 bytes in place, the call has to fetch the remaining 3144744.
  kivo::test::write_file(dir / "part", payload.substr(0, 1001));
  kivo_download_result r;
  EXPECT_EQ(kivo_download_resume(url, 50, 300, dir / "part", {}, r), 0);
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.bytes, static_cast<int64_t>(payload.size() - 1001));
  EXPECT_TRUE(read_file(dir / "part") == payload);

  // The same call is repeated on the finished file with an authority that did not issue the
  // certificate. No HTTP answer arrives, so the status is 0 and the content stays, whereas a 404
  // would empty the file.
  kivo_curl_set_ca_file(other.ca_cert);
  testing::internal::CaptureStderr();
  EXPECT_EQ(kivo_download_resume(url, 50, 300, dir / "part", {}, r), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.http_status, 0);
  EXPECT_TRUE(read_file(dir / "part") == payload) << "a failed handshake leaves the file";
}

// A redirect loop ends after 5 redirects, and a transfer that starts on https is never sent to
// plain http; both leave libcurl's own text of the cause.
TEST_F(CurlTlsTest, RedirectsAreBoundedAndNeverLeaveHttps) {
  CannedHttpServer plain([](const std::string &request) {
    if (request.find(" /loop ") != std::string::npos) {
      return response(302, "", "Location: /loop\r\n");
    }
    return response(200, "plain body");
  });
  // Serves TLS with the trusted certificate, so the first step succeeds and the redirect to the
  // plain server is what ends the transfer. The handler refers to plain, which must therefore be
  // declared first.
  CannedHttpServer secure(
      [&plain](const std::string &) {
        return response(302, "", "Location: " + plain.url("/file") + "\r\n");
      },
      ca);
  kivo_curl_set_ca_file(ca.ca_cert);
  kivo_download_result r;
  testing::internal::CaptureStderr();
  EXPECT_EQ(kivo_download_resume(plain.url("/loop"), 50, 300, dir / "loop", {}, r), -1);
  EXPECT_THAT(r.error, HasSubstr("redirects followed"));
  EXPECT_EQ(plain.requests().size(), 6u);  // the first request and 5 redirects

  EXPECT_EQ(kivo_download_resume(secure.url("/file"), 50, 300, dir / "down", {}, r), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.error.empty());
  // The plain server would have answered /file with 200, so an unchanged count shows that the
  // request was never sent to it.
  EXPECT_EQ(plain.requests().size(), 6u) << "followed from https to http";
  EXPECT_EQ(read_file(dir / "down"), "");
}

}  // namespace
