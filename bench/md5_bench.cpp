// MD5 of one 1 GiB buffer: our RFC 1321 code beside the crypto library's MD5 (EVP_md5), both fed
// in 64 KiB pieces. Goal: our throughput at least 0.9 times the library's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include "kivo_hash.h"

namespace {

// Hashes the same pseudo-random buffer with both MD5 implementations and compares their best
// speeds. Both benchmarks hand a hashing lambda to measure, which times it and keeps the fastest
// pass in a global. main reads those globals after the runs and prints the ratio.
constexpr size_t kBufferSize = size_t{1} << 30;
constexpr size_t kPiece = 64 * 1024;

// Filled on the first call and shared afterwards. The fixed seed gives the same bytes in every
// run.
const std::vector<unsigned char> &buffer() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(kBufferSize);
    std::mt19937_64 rng(42);
    // Eight bytes per draw; the size is a multiple of 8, so no tail stays zero.
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
      const uint64_t v = rng();
      std::copy_n(reinterpret_cast<const unsigned char *>(&v), 8, d.data() + i);
    }
    return d;
  }();
  return data;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Best throughput seen, in bytes per second of this thread's processor time: the machine is
// shared, and wall time would count the other builders' turns.
double best_ours = 0;
double best_openssl = 0;

template <class Hash>
void measure(benchmark::State &state, double &best, Hash hash) {
  // Fetched before the loop so that generating the data is never timed.
  const auto &data = buffer();
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    hash(data);
    // Keeps the maximum, so a disturbed pass cannot lower the result: passes of 2.0 s and 2.5 s
    // leave 2^30 / 2.0, which is 512 MiB/s.
    best = std::max(best, static_cast<double>(data.size()) / (thread_cpu_seconds() - start));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_ota_md5(benchmark::State &state) {
  measure(state, best_ours, [](const std::vector<unsigned char> &data) {
    ota_md5_ctx ctx;
    ota_md5_init(&ctx);
    // 2^30 / 65536 gives 16384 full pieces; std::min would shorten the last one if the size were
    // not a multiple.
    for (size_t at = 0; at < data.size(); at += kPiece) {
      ota_md5_update(&ctx, data.data() + at, std::min(kPiece, data.size() - at));
    }
    unsigned char digest[16];
    ota_md5_final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  });
}
BENCHMARK(BM_ota_md5)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_reference_evp_md5(benchmark::State &state) {
  measure(state, best_openssl, [](const std::vector<unsigned char> &data) {
    // The context is created and freed within each timed pass, a tiny cost beside 1 GiB of
    // hashing.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    for (size_t at = 0; at < data.size(); at += kPiece) {
      EVP_DigestUpdate(ctx.get(), data.data() + at, std::min(kPiece, data.size() - at));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    benchmark::DoNotOptimize(digest);
  });
}
BENCHMARK(BM_reference_evp_md5)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A command-line filter can leave one side unrun and its best at 0; the ratio is printed only
  // when both exist.
  if (best_ours > 0 && best_openssl > 0) {
    const double mib = 1024.0 * 1024.0;
    printf(
        "MD5 of 1 GiB (processor time): ota_md5 %.0f MiB/s, EVP_md5 %.0f MiB/s, ratio %.2f (goal "
        ">= 0.90)\n",
        best_ours / mib, best_openssl / mib, best_ours / best_openssl);
  }
  return 0;
}
