// Test fixtures for the server exchange: a certificate authority and server certificates made with
// openssl, the reference management server (tools/kivo_server.py) as a child process, and a tiny
// plain-HTTP server with canned answers.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

struct ssl_ctx_st;

namespace kivo::test {

/// A CA and a server certificate for 127.0.0.1 and localhost signed by it, in DIR.
struct TestCa {
  std::string ca_cert;      // PEM of the authority
  std::string server_cert;  // PEM of the server, signed by the authority
  std::string server_key;
};
/// Makes the files under DIR/NAME-*; false (with a test failure) when openssl fails. SAN is the
/// server certificate's subjectAltName. One authority is made per test program for each NAME and
/// SAN, and copied into DIR for every call: two calls differ in NAME or SAN for different keys.
bool make_test_ca(const std::string &dir, const std::string &name, TestCa &out,
                  const std::string &san = "IP:127.0.0.1,DNS:localhost");

/// Runs a command through /bin/sh; its standard output, "" on failure. STATUS gets the exit status.
std::string run_command(const std::string &command, int *status = nullptr);

/// Writes the daemon's settings file PATH (its directory made first) naming SERVER_URL,
/// SIGNING_KEY and CA_FILE, with MODE; false when it cannot be written or given that mode.
bool write_server_settings(const std::string &path, const std::string &server_url,
                           const std::string &signing_key, const std::string &ca_file,
                           mode_t mode = 0600);

/// The reference server, started on 127.0.0.1 on a free port; stopped on destruction.
class ReferenceServer {
 public:
  /// Starts tools/kivo_server.py with the certificate and key, the signing key and an admin token;
  /// PACKAGES (optional) is the package directory. Check started() afterwards.
  ReferenceServer(const std::string &dir, const std::string &cert, const std::string &key,
                  const std::string &signing_key, const std::string &packages = "");
  ReferenceServer(const ReferenceServer &) = delete;
  ReferenceServer &operator=(const ReferenceServer &) = delete;
  ~ReferenceServer();

  [[nodiscard]] bool started() const { return port_ > 0; }
  [[nodiscard]] int port() const { return port_; }
  /// "https://127.0.0.1:PORT"
  [[nodiscard]] std::string base_url() const;
  /// The server's log (one line per exchange). A line may be written after its reply has gone
  /// out: to see an exchange's line, wait for it with logged().
  [[nodiscard]] std::string log() const;
  /// Waits (up to a minute) until the log holds NEEDLE at least TIMES times.
  [[nodiscard]] bool logged(const std::string &needle, size_t times = 1) const;
  /// An admin call over HTTPS trusting CA_CERT; the reply body, "" on failure.
  std::string admin_call(const std::string &method, const std::string &path,
                         const std::string &body, const std::string &ca_cert) const;
  /// admin_call on /admin/nodes/NODE/WHAT.
  std::string admin(const std::string &method, const std::string &node, const std::string &what,
                    const std::string &body, const std::string &ca_cert) const {
    return admin_call(method, "/admin/nodes/" + node + "/" + what, body, ca_cert);
  }
  [[nodiscard]] static std::string admin_token() { return "test-admin-token"; }

 private:
  std::string dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  int port_ = 0;
};

/// Signature computed by the reference server's own implementation (tools/kivo_server.py sign).
std::string reference_signature(const std::string &body, const std::string &key);

/// A server on 127.0.0.1 that answers each request with the raw bytes its handler returns for the
/// request (head and body), then closes the connection: plain HTTP, or HTTPS with the server
/// certificate of a TestCa. A reply can thus stop anywhere, in its head or in its body.
class CannedHttpServer {
 public:
  using handler = std::function<std::string(const std::string &request)>;
  explicit CannedHttpServer(handler h);
  /// HTTPS with the server certificate and key of TLS.
  CannedHttpServer(handler h, const TestCa &tls);
  CannedHttpServer(const CannedHttpServer &) = delete;
  CannedHttpServer &operator=(const CannedHttpServer &) = delete;
  ~CannedHttpServer();
  [[nodiscard]] int port() const { return port_; }
  /// "http://127.0.0.1:PORT" (or https) followed by PATH.
  [[nodiscard]] std::string url(const std::string &path) const;
  /// The requests received so far, each head and body as sent.
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  void start();
  void run();
  handler handler_;
  std::shared_ptr<ssl_ctx_st> tls_;  // none for plain HTTP
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  std::thread thread_;
};

/// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unused_port();

}  // namespace kivo::test
