#include "kivo_server_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "child_process.h"

namespace kivo::test {

namespace {

std::string shell_quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// From the source tree's absolute path: __FILE__ is relative to the build directory when the
// compiler cache rewrites paths, and tests do not run there.
std::string server_script() { return KIVO_SOURCE_DIR "/tools/kivo_server.py"; }

}  // namespace

std::string run_command(const std::string &command, int *status) {
  std::string out;
  // The "e" marks the pipe close-on-exec, so a program started meanwhile from another thread does
  // not inherit it.
  FILE *p = popen(command.c_str(), "re");
  if (p == nullptr) {
    if (status) {
      *status = -1;
    }
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  // pclose() returns a wait status. A shell ended by a signal is reported as -1, which no exit
  // status (0 to 255) can equal.
  int rc = pclose(p);
  if (status) {
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  return out;
}

namespace {

// Makes the authority and server files under DIR/NAME-* with openssl.
bool make_ca_files(const std::string &dir, const std::string &name, TestCa &out,
                   const std::string &san) {
  const std::string base = dir + "/" + name;
  out.ca_cert = base + "-ca.pem";
  out.server_cert = base + "-server.pem";
  out.server_key = base + "-server.key";
  const std::string ca_key = base + "-ca.key";
  const std::string csr = base + "-server.csr";
  const std::string ext = base + "-ext.cnf";
  write_file(ext, "subjectAltName=" + san + "\n");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string cmd =
      "openssl req -x509" + ec + "-days 2 -subj " + shell_quote("/CN=" + name + " test CA") +
      " -keyout " + shell_quote(ca_key) + " -out " + shell_quote(out.ca_cert) + " && openssl req" +
      ec + "-subj /CN=127.0.0.1 -keyout " + shell_quote(out.server_key) + " -out " +
      shell_quote(csr) + " && openssl x509 -req -days 2 -in " + shell_quote(csr) + " -CA " +
      shell_quote(out.ca_cert) + " -CAkey " + shell_quote(ca_key) + " -CAcreateserial -extfile " +
      shell_quote(ext) + " -out " + shell_quote(out.server_cert) + " >/dev/null 2>&1";
  int status = 0;
  run_command(cmd + " 2>/dev/null", &status);
  EXPECT_EQ(status, 0) << "openssl could not make the test certificates";
  return status == 0;
}

}  // namespace

bool make_test_ca(const std::string &dir, const std::string &name, TestCa &out,
                  const std::string &san) {
  // Made once per test program for each name and subjectAltName (openssl takes a good part of a
  // second per authority under load), then copied: every test still gets files of its own.
  static std::mutex made_mutex;
  static TempDir made_dir;
  static std::map<std::pair<std::string, std::string>, TestCa> made;  // guarded by made_mutex
  std::lock_guard lk(made_mutex);
  auto it = made.find({name, san});
  if (it == made.end()) {
    const std::string sub = made_dir / std::to_string(made.size());
    std::error_code ec;
    std::filesystem::create_directories(sub, ec);
    TestCa fresh;
    if (ec || !make_ca_files(sub, name, fresh, san)) {
      return false;
    }
    it = made.emplace(std::pair{name, san}, fresh).first;
  }
  const std::string base = dir + "/" + name;
  out.ca_cert = base + "-ca.pem";
  out.server_cert = base + "-server.pem";
  out.server_key = base + "-server.key";
  for (const auto &[from, to] : {std::pair{it->second.ca_cert, out.ca_cert},
                                 std::pair{it->second.server_cert, out.server_cert},
                                 std::pair{it->second.server_key, out.server_key}}) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << ec.message();
      return false;
    }
  }
  return true;
}

ReferenceServer::ReferenceServer(const std::string &dir, const std::string &cert,
                                 const std::string &key, const std::string &signing_key,
                                 const std::string &packages)
    : dir_(dir), log_path_(dir + "/kivo_server.log") {
  const std::string key_file = dir + "/signing.key";
  const std::string token_file = dir + "/admin.token";
  const std::string port_file = dir + "/server.port";
  write_file(key_file, signing_key + "\n");
  write_file(token_file, admin_token() + "\n");
  chmod(key_file.c_str(), 0600);
  // A port file left by an earlier server in the same directory would otherwise be read below as
  // the port of this one.
  unlink(port_file.c_str());
  std::vector<std::string> args = {"python3",  server_script(),
                                   "serve",    "--cert",
                                   cert,       "--key",
                                   key,        "--signing-key-file",
                                   key_file,   "--admin-token-file",
                                   token_file, "--port-file",
                                   port_file};
  if (!packages.empty()) {
    args.push_back("--packages");
    args.push_back(packages);
  }
  // These pointers refer to the strings in args, so args must be complete by now: a later
  // push_back could move them.
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The log is opened for appending, so a second server in the same directory adds to it, and
    // logged() counts the earlier lines too.
    int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (log_fd >= 0) {
      dup2(log_fd, 2);
    }
    if (null_fd >= 0) {
      dup2(null_fd, 1);
    }
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    execvp("python3", argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends when the port file has text, when the child exits, or after 60 seconds. In the last two
  // cases port_ stays 0 and started() is false.
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_file(port_file);
    if (!text.empty()) {
      port_ = atoi(text.c_str());
      break;
    }
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child has been reaped; -1 keeps the destructor from signalling a pid that may now
      // belong to another process.
      pid_ = -1;
      break;
    }
    usleep(20000);
  }
  EXPECT_GT(port_, 0) << "reference server did not start: " << log();
}

ReferenceServer::~ReferenceServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    // Blocks until the server has exited, so it no longer writes to its files once the destructor
    // returns.
    waitpid(pid_, &st, 0);
  }
}

std::string ReferenceServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string ReferenceServer::log() const { return read_file(log_path_); }

bool ReferenceServer::logged(const std::string &needle, size_t times) const {
  return wait_until([&] { return count_of(log(), needle) >= times; }, std::chrono::seconds(60));
}

std::string ReferenceServer::admin_call(const std::string &method, const std::string &path,
                                        const std::string &body, const std::string &ca_cert) const {
  const std::string body_file = dir_ + "/admin-body.json";
  write_file(body_file, body);
  std::string cmd = "curl -s --max-time 30 --cacert " + shell_quote(ca_cert) + " -X " + method +
                    " -H " + shell_quote("X-Kivo-Admin-Token: " + admin_token());
  if (!body.empty()) {
    cmd += " -H 'Content-Type: application/json' --data-binary @" + shell_quote(body_file);
  }
  // Appended in two steps: GCC 12 at -O3 warns (restrict) on "const char *" + string.
  cmd += ' ';
  cmd += shell_quote(base_url() + path);
  return run_command(cmd);
}

std::string reference_signature(const std::string &body, const std::string &key) {
  TempDir dir;
  write_file(dir / "key", key);
  write_file(dir / "body", body);
  std::string out =
      run_command("python3 " + shell_quote(server_script()) + " sign --signing-key-file " +
                  shell_quote(dir / "key") + " < " + shell_quote(dir / "body"));
  // Drops the line end after the printed signature, so the result can be compared directly.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

CannedHttpServer::CannedHttpServer(handler h) : handler_(std::move(h)) { start(); }

CannedHttpServer::CannedHttpServer(handler h, const TestCa &tls) : handler_(std::move(h)) {
  // The deleter is given here, where the OpenSSL functions are declared; the header only
  // forward-declares the type.
  tls_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // On failure start() is not called: port_ stays 0 and no thread exists, which the destructor
  // allows for.
  if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_.get(), tls.server_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_.get(), tls.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "canned server: TLS certificate or key not usable";
    return;
  }
  start();
}

void CannedHttpServer::start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so the kernel picks a free one; getsockname() then reads it back into
  // addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
      pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "canned server: " << strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because run() uses the listening socket and the stop pipe without a lock.
  thread_ = std::thread([this] { run(); });
}

CannedHttpServer::~CannedHttpServer() {
  // The byte wakes the poll() in run(). The thread is joined before the descriptors are closed, so
  // it cannot use a closed or reused one.
  if (stop_pipe_[1] >= 0) {
    (void)!write(stop_pipe_[1], "x", 1);
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

std::string CannedHttpServer::url(const std::string &path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> CannedHttpServer::requests() const {
  std::lock_guard lk(mutex_);
  return requests_;
}

void CannedHttpServer::run() {
  // A TLS write to a peer that has gone raises SIGPIPE in this thread; blocked, it fails instead.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Checked before the listening socket, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) {
      return;
    }
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // Each receive gives up after 30 seconds, the TLS handshake included. A silent peer would
    // otherwise hold the thread, and the destructor's join, for as long as it stayed connected.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    if (tls_) {
      ssl.reset(SSL_new(tls_.get()));
      // A client that rejects the certificate ends here: its connection is closed, nothing is
      // recorded and the handler is not called.
      if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        close(fd);
        continue;
      }
    }
    auto read = [&](char *buf, size_t size) -> ssize_t {
      return ssl ? SSL_read(ssl.get(), buf, static_cast<int>(size)) : ::read(fd, buf, size);
    };
    // MSG_NOSIGNAL does for the plain socket what the blocked SIGPIPE does for TLS writes.
    auto send = [&](const char *data, size_t size) -> ssize_t {
      return ssl ? SSL_write(ssl.get(), data, static_cast<int>(size))
                 : ::send(fd, data, size, MSG_NOSIGNAL);
    };
    std::string request;
    char buf[4096];
    // npos means that the head is not complete yet; afterwards this is the total size of head and
    // body.
    size_t body_needed = std::string::npos;
    for (;;) {
      size_t head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos && body_needed == std::string::npos) {
        size_t content_length = 0;
        // Header names may come in any case, so the search uses a lowercased copy and the recorded
        // request keeps its bytes.
        std::string head = request.substr(0, head_end);
        for (auto &c : head) {
          c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        size_t at = head.find("content-length:");
        if (at != std::string::npos) {
          // 15 is the length of "content-length:", and strtoul() skips the blanks after it.
          content_length = strtoul(head.c_str() + at + 15, nullptr, 10);
        }
        // The 4 covers the blank line: a head ending at offset 50 with a content length of 10
        // needs 64 bytes. Without the field, the request is complete after its head.
        body_needed = head_end + 4 + content_length;
      }
      if (body_needed != std::string::npos && request.size() >= body_needed) {
        break;
      }
      ssize_t n = read(buf, sizeof buf);
      // End of stream, an error or the time-out ends reading; what has arrived is still recorded
      // and answered.
      if (n <= 0) {
        break;
      }
      request.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the handler runs, so a client that has received its reply finds its
      // request in requests(). The lock is released first, so a handler may call requests()
      // itself.
      std::lock_guard lk(mutex_);
      requests_.push_back(request);
    }
    std::string response = handler_(request);
    size_t off = 0;
    // A send may take only part of the data, so it is repeated from the new offset until all is
    // sent or the peer is gone.
    while (off < response.size()) {
      ssize_t n = send(response.data() + off, response.size() - off);
      if (n <= 0) {
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (ssl) {
      SSL_shutdown(ssl.get());
    }
    // Closes only the sending side: the peer sees the end of the reply, while the loop below can
    // still receive.
    shutdown(fd, SHUT_WR);
    // Drain until the peer closes, so the reply is not cut by a reset.
    while (read(buf, sizeof buf) > 0) {
    }
    close(fd);
  }
}

// The socket is bound but never listens, so a connection to the port is refused unless another
// process takes it later. Returns 0 when no port could be obtained.
int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) {
    close(fd);
  }
  return port;
}

bool write_server_settings(const std::string &path, const std::string &server_url,
                           const std::string &signing_key, const std::string &ca_file,
                           mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The values go into the JSON text as they are, so they must not contain quotes or backslashes
  // that need escaping.
  write_file(path, "{\"server_url\": \"" + server_url + "\", \"signing_key\": \"" + signing_key +
                       "\", \"ca_file\": \"" + ca_file + "\"}");
  // chmod() sets the exact mode whatever the umask. It also fails when the file does not exist, so
  // a directory that could not be made gives false.
  return chmod(path.c_str(), mode) == 0;
}

}  // namespace kivo::test
