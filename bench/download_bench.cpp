// Streaming download of a 1 GiB file over loopback HTTPS from nginx, side by side with `curl -o`
// on the same URL in the same run. Goals: at most 1.15 times curl's time, and the peak resident
// set growing by less than 16 MiB over the idle size while the download runs.
// nginx (Debian's nginx-light) is started here with a certificate made by openssl; the file lies
// (sparse) under $TMPDIR.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kivo_curl.h"

namespace {

constexpr long long kFileSize = 1LL << 30;

struct Env {
  std::string dir;
  std::string url;
  std::string ca;
  std::unique_ptr<kivo::bench::Nginx> nginx;
  double kivo_seconds = 0;
  double curl_seconds = 0;
  double rss_growth_mib = -1;
  bool ok = false;
};
Env env;

// Scratch directory, nginx on it, and the 1 GiB file (sparse) in its www.
bool set_up() {
  env.dir = kivo::bench::make_scratch_dir();
  if (env.dir.empty()) {
    return false;
  }
  env.nginx = std::make_unique<kivo::bench::Nginx>(env.dir);
  if (!env.nginx->start()) {
    return false;
  }
  env.ca = env.nginx->ca();
  env.url = env.nginx->base_url() + "/big.bin";
  const std::string big = env.dir + "/www/big.bin";
  if (truncate(big.c_str(), 0) != 0) {
    std::ofstream{big};
  }
  if (truncate(big.c_str(), kFileSize) != 0) {
    fprintf(stderr, "cannot make the 1 GiB file\n");
    return false;
  }
  return true;
}

void tear_down() {
  env.nginx.reset();
  kivo::bench::remove_scratch_dir(env.dir);
}

void BM_kivo_download_file(benchmark::State &state) {
  for (auto _ : state) {
    // Reset the peak to the current size, so the peak below is this download's own.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long idle = kivo::bench::status_kib("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = kivo_download_file("GET", env.url, {}, "", 50, 300, "/dev/null");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    env.kivo_seconds = env.kivo_seconds > 0 ? std::min(env.kivo_seconds, seconds) : seconds;
    const long peak = kivo::bench::status_kib("VmHWM:");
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
    int rc = kivo::bench::run({"curl", "-s", "--cacert", env.ca, "-o", "/dev/null", env.url});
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
  if (!set_up()) {
    tear_down();
    return 1;
  }
  // The download's own diagnostics go to standard output; keep them out of the table.
  fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tear_down();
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
