// Install of a 256 MiB kpkg package over loopback HTTPS from nginx: the daemon's DOWNLOADING step
// (download, digests, inner archives and control files) and UNPACKING step (file list, data
// extraction) run in this process, beside `curl -o FILE URL && md5sum FILE && sha256sum FILE` and
// `tar -x` of the outer archive, then of data.tar, in the same run. The two sides take turns, each
// on a clean package store and installation path. Goals: at most 1.15 times the reference's time,
// and the peak resident set growing by less than 32 MiB while the steps run. A last run of each
// side times its phases one by one, to show where the time goes.
//
// The package (one file of 200 MiB and 3,500 files of 16 KiB) is built with tools/kivo_pack.py
// under $TMPDIR (default /var/tmp), which should be a disk, not tmpfs. nginx (Debian's
// nginx-light) gets a certificate made by openssl.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kivo_app.h"
#include "kivo_archive.h"
#include "kivo_config.h"
#include "kivo_curl.h"
#include "kivo_execute_download.h"
#include "kivo_execute_unpack.h"
#include "kivo_hash.h"
#include "kivo_option.h"
#include "kivo_package.h"
#include "kivo_package_manifest.h"
#include "kivo_task.h"
#include "libkivo_log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char *kApp = "bench";
constexpr const char *kVersion = "1.0";
constexpr long long kBigFile = 200LL << 20;
constexpr int kDirs = 35;
constexpr int kFilesPerDir = 100;
constexpr size_t kSmallFile = 16 << 10;
constexpr int kRuns = 3;

struct Env {
  std::string dir;  // scratch: certificates, nginx, the repository
  std::string base_url;
  std::string ca;
  std::string install;  // the package's installation path
  std::string package_url;
  std::unique_ptr<kivo::bench::Nginx> nginx;
};
Env env;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int sh(const std::string &command) { return kivo::bench::run({"sh", "-c", command}); }

// The installed tree: one large file and many small ones, of pseudo-random bytes.
bool make_tree(const std::string &root) {
  std::mt19937_64 random(42);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  auto fill = [&] {
    for (auto &word : block) {
      word = random();
    }
  };
  fs::create_directories(root + "/lib");
  {
    std::ofstream big(root + "/lib/big.bin", std::ios::binary);
    for (long long written = 0; written < kBigFile; written += 1 << 20) {
      fill();
      big.write(reinterpret_cast<const char *>(block.data()), 1 << 20);
    }
    if (!big) {
      return false;
    }
  }
  fill();
  const char *bytes = reinterpret_cast<const char *>(block.data());
  for (int d = 0; d < kDirs; ++d) {
    const std::string sub = root + "/share/d" + std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < kFilesPerDir; ++f) {
      std::ofstream small(sub + "/f" + std::to_string(f), std::ios::binary);
      const size_t offset = static_cast<size_t>((d * kFilesPerDir + f) % 64) * kSmallFile;
      small.write(bytes + offset, static_cast<std::streamsize>(kSmallFile));
      if (!small) {
        return false;
      }
    }
  }
  return true;
}

void stop() {
  env.nginx.reset();
  kivo::bench::remove_scratch_dir(env.dir);
}

// Scratch, package, server, daemon state and the package record from the server's manifest.
bool set_up() {
  env.dir = kivo::bench::make_scratch_dir();
  if (env.dir.empty()) {
    return false;
  }
  env.install = env.dir + "/opt/" + kApp;
  printf("building the package under %s ...\n", env.dir.c_str());
  fflush(stdout);
  if (!make_tree(env.dir + "/tree") ||
      kivo::bench::run({"python3", KIVO_SOURCE_DIR "/tools/kivo_pack.py", "build", "--type", "kpkg",
                        "--app", kApp, "--version", kVersion, "--repo", env.dir + "/www", "--data",
                        env.dir + "/tree", "--installation-path", env.install},
                       false) != 0) {
    fprintf(stderr, "cannot build the package\n");
    return false;
  }
  fs::remove_all(env.dir + "/tree");
  env.nginx = std::make_unique<kivo::bench::Nginx>(env.dir);
  if (!env.nginx->start()) {
    return false;
  }
  env.base_url = env.nginx->base_url();
  env.ca = env.nginx->ca();
  libkivo_log_init(0, 0, (env.dir + "/log").c_str(), "kivo_updater.log");
  kivo_option_info = std::make_unique<kivo_option>();
  kivo_option_info->install_path = env.dir + "/daemon";
  kivo_option_info->config_path = env.dir + "/etc";
  kivo_option_info->package_path = env.dir + "/packages";
  if (kivo_config_init() != 0 || kivo_package_init() != 0 || kivo_app_init() != 0 ||
      kivo_task_init() != 0) {
    fprintf(stderr, "cannot set up the daemon's state\n");
    return false;
  }
  const kivo_package *package =
      kivo_package_get_config_from_server(kApp, kVersion, env.base_url.c_str(), true);
  if (package == nullptr || !package->filename) {
    fprintf(stderr, "cannot fetch the manifest\n");
    return false;
  }
  env.package_url = env.base_url + "/packages/" + kApp + "/" + kVersion + "/" + *package->filename;
  printf("package %s: %.1f MiB, unpacked %.1f MiB\n", package->filename->c_str(),
         static_cast<double>(package->size) / (1 << 20),
         static_cast<double>(package->unpacked_size) / (1 << 20));
  return true;
}

std::string version_dir() { return env.dir + "/packages/" + kApp + "/" + kVersion; }

// Everything a run left: the package file and what came out of it, and the installed tree. The
// record (kpkg_info.json) stays.
void clean() {
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(version_dir(), ec)) {
    if (entry.path().filename() != "kpkg_info.json") {
      fs::remove_all(entry.path(), ec);
    }
  }
  fs::remove_all(env.install, ec);
  fs::remove_all(env.dir + "/ref", ec);
  sync();
}

// Standard output to /dev/null while FN runs (the file list prints every entry).
template <typename Fn>
auto quiet(Fn fn) {
  fflush(stdout);
  const int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 1);
  close(null);
  auto result = fn();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return result;
}

struct Phase {
  const char *name;
  double seconds;
};

// The two steps as the task processor runs them. Time, or a negative value on failure.
double daemon_steps(double &rss_growth_mib) {
  kivo_task task;
  task.id = 1;
  task.app_name = kApp;
  task.target_version = kVersion;
  task.action = KIVO_TASK_ACTION_INSTALL;
  // Reset the peak to the current size, so the peak below is the steps' own.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = kivo::bench::status_kib("VmRSS:");
  const auto t0 = Clock::now();
  const int downloaded = quiet([&] { return kivo_execute_download(&task, true, true); });
  const int unpacked =
      downloaded == 0 ? quiet([&] { return kivo_execute_unpack(&task, true, true); }) : -1;
  const double seconds = since(t0);
  rss_growth_mib = static_cast<double>(kivo::bench::status_kib("VmHWM:") - before) / 1024.0;
  if (unpacked != 0) {
    fprintf(stderr, "daemon steps failed: download %d, unpack %d (%s)\n", downloaded, unpacked,
            task.error_msg.value_or("").c_str());
    return -1;
  }
  return seconds;
}

// The reference's commands with their phase names; the first, mkdir, is no phase of its own.
std::vector<std::pair<const char *, std::string>> reference_commands() {
  const std::string file = env.dir + "/ref/p.kpkg";
  const std::string out = env.dir + "/ref/out";
  return {
      {"mkdir", "mkdir -p " + out + " " + env.install},
      {"curl -o", "curl -s --cacert " + env.ca + " -o " + file + " " + env.package_url},
      {"md5sum", "md5sum " + file},
      {"sha256sum", "sha256sum " + file},
      {"tar -x outer", "tar -xf " + file + " -C " + out},
      {"tar -x data.tar", "tar -xf " + out + "/data.tar -C " + env.install},
  };
}

double reference() {
  std::string joined;
  for (const auto &[name, command] : reference_commands()) {
    joined += (joined.empty() ? "" : " && ") + command;
  }
  const auto t0 = Clock::now();
  const int rc = sh(joined);
  const double seconds = since(t0);
  return rc == 0 ? seconds : -1;
}

// The daemon's steps again, phase by phase, through the functions the steps call.
std::vector<Phase> daemon_phases() {
  std::vector<Phase> phases;
  kivo_package *package = kivo_package_find(kApp, kVersion, true, true);
  if (package == nullptr) {
    return phases;
  }
  char path[2048];
  kivo_package_get_package_file(package, path, sizeof path);
  const std::string file = path;
  kivo_package_get_path(package, path, sizeof path);
  const std::string dir = path;
  auto timed = [&](const char *name, const std::function<bool()> &fn) {
    const auto t0 = Clock::now();
    const bool ok = quiet(fn);
    phases.push_back({name, ok ? since(t0) : -1});
  };
  timed("download", [&] {
    kivo_download_result result;
    return kivo_download_resume(env.package_url, 50, 300, file, {}, result) == 0;
  });
  timed("md5", [&] {
    char md5[33];
    return kivo_md5(file.c_str(), md5) == 0;
  });
  timed("sha256", [&] {
    char sha[65];
    return kivo_sha256(file.c_str(), sha) == 0;
  });
  timed("outer extraction", [&] { return kivo_decompress(dir.c_str(), file.c_str()) == 0; });
  timed("control extraction", [&] {
    return kivo_decompress((dir + "/control").c_str(), (dir + "/control.tar").c_str()) == 0;
  });
  timed("file list", [&] {
    return kivo_write_file_list((dir + "/data.tar").c_str(), (dir + "/file_list.txt").c_str()) == 0;
  });
  timed("data extraction", [&] {
    fs::create_directories(env.install);
    return kivo_decompress(env.install.c_str(), (dir + "/data.tar").c_str()) == 0;
  });
  return phases;
}

std::vector<Phase> reference_phases() {
  std::vector<Phase> phases;
  for (const auto &[name, command] : reference_commands()) {
    const auto t0 = Clock::now();
    const int rc = sh(command);
    phases.push_back({name, rc == 0 ? since(t0) : -1});
  }
  phases.erase(phases.begin());  // mkdir is no phase of its own
  return phases;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_phases(const char *side, const std::vector<Phase> &phases) {
  double total = 0;
  printf("%s, phase by phase:\n", side);
  for (const Phase &p : phases) {
    printf("  %-20s %7.3f s\n", p.name, p.seconds);
    total += p.seconds;
  }
  printf("  %-20s %7.3f s\n", "sum", total);
}

}  // namespace

int main() {
  if (!set_up()) {
    stop();
    return 1;
  }
  std::vector<double> kivo_times;
  std::vector<double> ref_times;
  double rss_growth = 0;
  bool ok = true;
  for (int i = 0; i < kRuns && ok; ++i) {
    clean();
    const double r = reference();
    clean();
    double growth = 0;
    const double k = daemon_steps(growth);
    ok = r > 0 && k > 0;
    if (ok) {
      printf("run %d: reference %.3f s, daemon steps %.3f s (peak resident set +%.1f MiB)\n", i + 1,
             r, k, growth);
      fflush(stdout);
      ref_times.push_back(r);
      kivo_times.push_back(k);
      rss_growth = std::max(rss_growth, growth);
    }
  }
  if (ok) {
    clean();
    print_phases("curl -o, md5sum, sha256sum, tar -x", reference_phases());
    clean();
    print_phases("daemon steps", daemon_phases());
    clean();
    const double best_k = *std::min_element(kivo_times.begin(), kivo_times.end());
    const double best_r = *std::min_element(ref_times.begin(), ref_times.end());
    const double med_k = median(kivo_times);
    const double med_r = median(ref_times);
    printf("\n%d runs, 256 MiB kpkg over loopback HTTPS:\n", kRuns);
    printf("  best:   daemon steps %.3f s, reference %.3f s, ratio %.3f\n", best_k, best_r,
           best_k / best_r);
    printf("  median: daemon steps %.3f s, reference %.3f s, ratio %.3f\n", med_k, med_r,
           med_k / med_r);
    printf("ratio of the best (goal <= 1.15) %s\n", best_k / best_r <= 1.15 ? "met" : "MISSED");
    printf("largest peak resident set growth during the steps: %.1f MiB (goal < 32) %s\n",
           rss_growth, rss_growth < 32 ? "met" : "MISSED");
  }
  kivo_task_destroy();
  kivo_app_destroy();
  kivo_package_list_destroy();
  kivo_config_destroy();
  kivo_option_info.reset();
  stop();
  return ok ? 0 : 1;
}
