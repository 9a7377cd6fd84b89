// The daemon's package download, kivo_download_resume into a new ".part" file, against
// `curl -o FILE` for the same 1 GiB over loopback HTTPS from nginx, both writing to a file on the
// disk under $TMPDIR (default /var/tmp). The two take turns for a number of rounds (3, or
// KIVO_BENCH_ROUNDS); each file is removed before the next round. Goals: the median of
// kivo_download_resume at most 1.0 times the median of curl, and the peak resident set growing by
// less than 16 MiB over the idle size while the download runs.
// nginx (Debian's nginx-light) is started here with a certificate made by openssl; the served
// file is sparse.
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
constexpr double kGoalRatio = 1.0;
constexpr double kGoalRssMiB = 16;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::string dir = kivo::bench::make_scratch_dir();
  if (dir.empty()) {
    return 1;
  }
  auto nginx = std::make_unique<kivo::bench::Nginx>(dir);
  const std::string big = dir + "/www/big.bin";
  if (!nginx->start() || (truncate(big.c_str(), 0) != 0 && !std::ofstream{big}) ||
      truncate(big.c_str(), kFileSize) != 0) {
    fprintf(stderr, "cannot serve the 1 GiB file\n");
    nginx.reset();
    kivo::bench::remove_scratch_dir(dir);
    return 1;
  }
  const std::string url = nginx->base_url() + "/big.bin";
  const std::string curl_file = dir + "/curl.bin";
  const std::string kivo_file = dir + "/kivo.bin.part";
  kivo::bench::RoundTimes times;
  bool ok = true;
  for (int i = 0; i < kivo::bench::rounds() && ok; ++i) {
    unlink(curl_file.c_str());
    sync();
    auto t0 = Clock::now();
    const int rc = kivo::bench::run({"curl", "-s", "--cacert", nginx->ca(), "-o", curl_file, url});
    const double curl_seconds = since(t0);
    unlink(curl_file.c_str());
    unlink(kivo_file.c_str());
    sync();
    // Reset the peak to the current size, so the peak below is this download's own.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long idle = kivo::bench::status_kib("VmRSS:");
    kivo_download_result result;
    t0 = Clock::now();
    const int downloaded = kivo_download_resume(url, 50, 300, kivo_file, {}, result);
    const double kivo_seconds = since(t0);
    const double growth = static_cast<double>(kivo::bench::status_kib("VmHWM:") - idle) / 1024.0;
    unlink(kivo_file.c_str());
    ok = rc == 0 && downloaded == 0 && result.bytes == kFileSize;
    if (!ok) {
      fprintf(stderr, "round %d failed: curl %d, kivo_download_resume %d (%lld bytes)\n", i + 1, rc,
              downloaded, static_cast<long long>(result.bytes));
      break;
    }
    times.add("1 GiB", "curl -o", curl_seconds, "kivo_download_resume", kivo_seconds, growth);
  }
  nginx.reset();
  kivo::bench::remove_scratch_dir(dir);
  if (!ok) {
    return 1;
  }
  using kivo::bench::median;
  const double ratio = times.ratio();
  printf(
      "\nmedian of %zu alternating rounds, 1 GiB over loopback HTTPS into a new file: "
      "kivo_download_resume %.3f s, curl -o %.3f s, ratio %.3f (goal <= %.2f) %s\n",
      times.ours.size(), median(times.ours), median(times.reference), ratio, kGoalRatio,
      ratio <= kGoalRatio ? "met" : "MISSED");
  printf("largest peak resident set growth during a download: %.1f MiB (goal < %.0f) %s\n",
         times.peak_growth_mib, kGoalRssMiB,
         times.peak_growth_mib < kGoalRssMiB ? "met" : "MISSED");
  return 0;
}
