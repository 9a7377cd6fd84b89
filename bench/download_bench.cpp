// Streaming download of a 1 GiB file over loopback HTTPS from nginx, side by side with `curl -o`
// on the same URL in the same run. Goals: at most 1.15 times curl's time, and the peak resident
// set growing by less than 16 MiB over the idle size while the download runs.
// nginx (Debian's nginx-light) is started here with a certificate made by openssl.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo_curl.h"

extern char **environ;

namespace {

constexpr long long kFileSize = 1LL << 30;

struct Env {
  std::string dir;
  std::string url;
  std::string ca;
  pid_t nginx = -1;
  double kivo_seconds = 0;
  double curl_seconds = 0;
  double rss_growth_mib = -1;
  bool ok = false;
};
Env env;

int run(const std::vector<std::string> &args, bool quiet = true) {
  std::vector<char *> argv;
  for (const auto &a : args) {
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
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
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
      return std::strtol(line.c_str() + strlen(field), nullptr, 10);
    }
  }
  return -1;
}

// Starts nginx on PORT with the files of env.dir and waits (with a deadline) until it answers.
bool try_nginx(int port) {
  const std::string &d = env.dir;
  std::ofstream conf(d + "/nginx.conf");
  conf << "daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\n"
       << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n  access_log off;\n  sendfile on;\n  client_body_temp_path " << d << "/tmp;\n"
       << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
       << "    ssl_certificate " << d << "/server.pem;\n"
       << "    ssl_certificate_key " << d << "/server.key;\n"
       << "    root " << d << "/www;\n  }\n}\n";
  conf.close();
  const std::string conf_path = d + "/nginx.conf";
  const std::string err_path = d + "/error.log";
  std::vector<const char *> argv = {"nginx",   "-e", err_path.c_str(),  "-p",
                                    d.c_str(), "-c", conf_path.c_str(), nullptr};
  if (posix_spawnp(&env.nginx, "nginx", nullptr, nullptr, const_cast<char **>(argv.data()),
                   environ) != 0) {
    env.nginx = -1;
    return false;
  }
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 200; ++i) {
    std::optional<std::string> reply;
    if (kivo_curl_cmd_dynamic_buffer("GET", base + "/nope", {}, "", reply, 5) == 404) {
      env.url = base + "/big.bin";
      return true;
    }
    int st = 0;
    if (waitpid(env.nginx, &st, WNOHANG) == env.nginx) {
      env.nginx = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(env.nginx, SIGTERM);
  waitpid(env.nginx, nullptr, 0);
  env.nginx = -1;
  return false;
}

bool start_nginx() {
  char tmpl[] = "/tmp/kivo-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    return false;
  }
  env.dir = tmpl;
  const std::string d = env.dir;
  env.ca = d + "/ca.pem";
  std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.begin() + 2, ec.begin(), ec.end());
    return a;
  };
  if (run(with({"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=bench CA", "-keyout",
                d + "/ca.key", "-out", env.ca})) != 0 ||
      run(with({"openssl", "req", "-subj", "/CN=127.0.0.1", "-keyout", d + "/server.key", "-out",
                d + "/server.csr"})) != 0 ||
      run({"openssl", "x509", "-req", "-days", "2", "-in", d + "/server.csr", "-CA", env.ca,
           "-CAkey", d + "/ca.key", "-CAcreateserial", "-extfile", d + "/ext.cnf", "-out",
           d + "/server.pem"}) != 0) {
    fprintf(stderr, "openssl failed\n");
    return false;
  }
  std::filesystem::create_directories(d + "/www");
  std::filesystem::create_directories(d + "/tmp");
  if (truncate((d + "/www/big.bin").c_str(), 0) != 0) {
    std::ofstream(d + "/www/big.bin");
  }
  if (truncate((d + "/www/big.bin").c_str(), kFileSize) != 0) {
    fprintf(stderr, "cannot make the 1 GiB file\n");
    return false;
  }
  kivo_curl_set_ca_file(env.ca);
  // A random port; when it is taken nginx exits and the next try picks another.
  srand(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (try_nginx(20000 + rand() % 40000)) {
      return true;
    }
  }
  fprintf(stderr, "nginx did not start\n");
  return false;
}

void stop_nginx() {
  if (env.nginx > 0) {
    kill(env.nginx, SIGTERM);
    int st = 0;
    waitpid(env.nginx, &st, 0);
  }
  if (!env.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(env.dir, ec);
  }
}

void BM_kivo_download_file(benchmark::State &state) {
  for (auto _ : state) {
    // Reset the peak to the current size, so the peak below is this download's own.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long idle = status_kib("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = kivo_download_file("GET", env.url, {}, "", 50, 300, "/dev/null");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    env.kivo_seconds = env.kivo_seconds > 0 ? std::min(env.kivo_seconds, seconds) : seconds;
    const long peak = status_kib("VmHWM:");
    env.rss_growth_mib = std::max(env.rss_growth_mib, static_cast<double>(peak - idle) / 1024.0);
    if (n != kFileSize) {
      state.SkipWithError("download incomplete");
    }
    state.counters["peak_rss_growth_MiB"] = env.rss_growth_mib;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

void BM_curl_o(benchmark::State &state) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = run({"curl", "-s", "--cacert", env.ca, "-o", "/dev/null", env.url});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    env.curl_seconds = env.curl_seconds > 0 ? std::min(env.curl_seconds, seconds) : seconds;
    if (rc != 0) {
      state.SkipWithError("curl failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

}  // namespace

BENCHMARK(BM_curl_o)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kivo_download_file)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!start_nginx()) {
    stop_nginx();
    return 1;
  }
  // The download's own diagnostics go to standard output; keep them out of the table.
  fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_nginx();
  if (env.curl_seconds > 0 && env.kivo_seconds > 0) {
    const double ratio = env.kivo_seconds / env.curl_seconds;
    printf(
        "\nbest of 3, 1 GiB over loopback HTTPS: kivo_download_file %.3f s, curl -o %.3f s, ratio "
        "%.3f "
        "(goal <= 1.15) %s\n",
        env.kivo_seconds, env.curl_seconds, ratio, ratio <= 1.15 ? "met" : "MISSED");
    printf("largest peak resident set growth during a download: %.1f MiB (goal < 16) %s\n",
           env.rss_growth_mib, env.rss_growth_mib < 16 ? "met" : "MISSED");
  }
  return 0;
}
