/*
 * Gives the benchmarks their common plumbing: child processes, timing figures, memory readings and
 * a private HTTPS server. Nginx::start() makes a CA and a server certificate through run(), then
 * has try_port() write a configuration and probe the server until it answers. Everything the
 * server uses lives in the caller's scratch directory, so that directory must outlast the Nginx
 * object. pid_ is positive only while there is a child left to stop and reap.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "kivo_curl.h"

extern char **environ;

namespace kivo::bench {

int rounds() {
  const char *text = getenv("KIVO_BENCH_ROUNDS");
  // atoi gives 0 for text that is not a number, so such text, zero and negative values all fall
  // back to 3.
  const int n = text != nullptr ? atoi(text) : 0;
  return n >= 1 ? n : 3;
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return -1;
  }
  std::sort(values.begin(), values.end());
  // Four values give index 2, the third smallest; three give index 1. The sort works on the
  // by-value copy, so the caller keeps its round order.
  return values[values.size() / 2];
}

void RoundTimes::add(const std::string &label, const char *reference_name, double reference_seconds,
                     const char *our_name, double our_seconds, double growth_mib) {
  reference.push_back(reference_seconds);
  ours.push_back(our_seconds);
  // The peak starts at 0, so a growth of -1 (not measured) never changes it.
  peak_growth_mib = std::max(peak_growth_mib, growth_mib);
  printf("%s round %zu: %s %.3f s, %s %.3f s", label.c_str(), ours.size(), reference_name,
         reference_seconds, our_name, our_seconds);
  if (growth_mib >= 0) {
    printf(" (peak resident set +%.1f MiB)", growth_mib);
  }
  printf("\n");
  fflush(stdout);
}

std::string make_scratch_dir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") + "/kivo-bench.XXXXXX";
  // mkdtemp overwrites the X's in place, so tmpl then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("mkdtemp");
    return "";
  }
  return tmpl;
}

void remove_scratch_dir(const std::string &dir) {
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

int run(const std::vector<std::string> &args, bool quiet) {
  std::vector<char *> argv;
  for (const auto &a : args) {
    // The pointers borrow from args, which outlives the spawn.
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long status_kib(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      // strtol skips the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120. The field
      // must include its colon.
      return std::strtol(line.c_str() + strlen(field), nullptr, 10);
    }
  }
  return -1;
}

Nginx::~Nginx() {
  // kill with -1 would signal every process this one may signal, hence the guard.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool Nginx::try_port(int port) {
  const std::string &d = dir_;
  std::ofstream conf(d + "/nginx.conf");
  // Without a daemon or master process, the spawned pid is the server itself, so signalling and
  // reaping pid_ is enough.
  conf << "daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\n"
       << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n  access_log off;\n  sendfile on;\n  client_body_temp_path " << d << "/tmp;\n"
       << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
       << "    ssl_certificate " << d << "/server.pem;\n"
       << "    ssl_certificate_key " << d << "/server.key;\n"
       << "    root " << d << "/www;\n  }\n}\n";
  // Closed here so the whole configuration is on file before nginx reads it.
  conf.close();
  const std::string conf_path = d + "/nginx.conf";
  const std::string err_path = d + "/error.log";
  std::vector<const char *> argv = {"nginx",   "-e", err_path.c_str(),  "-p",
                                    d.c_str(), "-c", conf_path.c_str(), nullptr};
  if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char **>(argv.data()), environ) !=
      0) {
    pid_ = -1;
    return false;
  }
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 200; ++i) {
    std::optional<std::string> reply;
    // A 404 for a missing path shows that TLS, the certificate and the server all work.
    if (kivo_curl_cmd_dynamic_buffer("GET", base + "/nope", {}, "", reply, 5) == 404) {
      base_url_ = base;
      return true;
    }
    // An exited child is reaped by this call, so pid_ must be dropped before the destructor can
    // signal a reused number.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

bool Nginx::start() {
  const std::string &d = dir_;
  ca_ = d + "/ca.pem";
  std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto with = [&](std::vector<std::string> a) {
    // Position 2 is just after "openssl req", ahead of the other options.
    a.insert(a.begin() + 2, ec.begin(), ec.end());
    return a;
  };
  // The order matters: the last command signs the server's request with the CA key made by the
  // first.
  if (run(with({"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=bench CA", "-keyout",
                d + "/ca.key", "-out", ca_})) != 0 ||
      run(with({"openssl", "req", "-subj", "/CN=127.0.0.1", "-keyout", d + "/server.key", "-out",
                d + "/server.csr"})) != 0 ||
      run({"openssl", "x509", "-req", "-days", "2", "-in", d + "/server.csr", "-CA", ca_, "-CAkey",
           d + "/ca.key", "-CAcreateserial", "-extfile", d + "/ext.cnf", "-out",
           d + "/server.pem"}) != 0) {
    fprintf(stderr, "openssl failed\n");
    return false;
  }
  std::filesystem::create_directories(d + "/www");
  std::filesystem::create_directories(d + "/tmp");
  // Must precede try_port(), whose probe already verifies the certificate.
  kivo_curl_set_ca_file(ca_);
  // A random port; when it is taken nginx exits and the next try picks another.
  srand(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Ports run from 20000 to 59999.
    if (try_port(20000 + rand() % 40000)) {
      return true;
    }
  }
  fprintf(stderr, "nginx did not start\n");
  return false;
}

}  // namespace kivo::bench
