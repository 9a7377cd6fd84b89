// Installs of packages over loopback HTTPS, side by side with the common tools doing the same work
// in sequence: `curl -o F URL && MD5 F && SHA256 F && tar -xf F` (`ar x F` for a deb), then
// `tar -xf data.tar` (data.tar.xz for a deb), where MD5 and SHA256 are whichever of openssl dgst
// and coreutils (md5sum, sha256sum) is faster on this machine, measured here first.
//
// 1. The install steps in this process: the step functions from DOWNLOADING to INSTALLED
//    (download with its digests, inner archives and control files, the unpacking scripts, the file
//    list and the data extraction) against the reference, both fetching from nginx, for a 256 MiB
//    kpkg and a deb whose data is xz-compressed. Goals: median ratio at most 0.75, and the peak
//    resident set growing by less than 32 MiB while the steps run.
// 2. The daemon's own program (kivo_updater, a fresh node each round) against the reference server
//    (tools/kivo_server.py): the time from the update check that delivers the install task to
//    INSTALLED in tasks.json, for a small package (goal: at most 1 s), the kpkg and the deb, each
//    beside the reference fetching from the same server. Needs root and mount namespaces (the
//    settings file must be owned by root, the command socket lives in a private /tmp).
//
// Rounds alternate the two sides on a clean package store and installation path; medians of 3
// rounds (KIVO_BENCH_ROUNDS). The packages are built with tools/kivo_pack.py under $TMPDIR
// (default /var/tmp), which should be a disk, not tmpfs. nginx (Debian's nginx-light) gets a
// certificate made by openssl. A last run of each side times its phases one by one.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "child_process.h"
#include "kivo_app.h"
#include "kivo_archive.h"
#include "kivo_config.h"
#include "kivo_curl.h"
#include "kivo_execute_download.h"
#include "kivo_execute_script.h"
#include "kivo_execute_unpack.h"
#include "kivo_hash.h"
#include "kivo_option.h"
#include "kivo_package.h"
#include "kivo_package_manifest.h"
#include "kivo_server_fixture.h"
#include "kivo_task.h"
#include "libkivo_log.h"
#include "private_tmp.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char *kVersion = "1.0";
constexpr const char *kKey = "Abcdefghij0123456789";
constexpr double kGoalRatio = 0.75;
constexpr double kGoalRssMiB = 32;
constexpr double kGoalSmallSeconds = 1.0;

// One package of the benchmark.
struct Package {
  const char *label;
  const char *type;  // kpkg or deb
  std::string app;
  long long big_file;  // bytes of the one large file
  int dirs;            // directories of 100 files of 16 KiB
  std::string filename;
};

struct Env {
  std::string dir;  // scratch: certificates, nginx, the repository
  std::string nginx_url;
  std::string nginx_ca;
  std::unique_ptr<kivo::bench::Nginx> nginx;
  std::string md5_tool = "md5sum";
  std::string sha256_tool = "sha256sum";
};
Env env;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int sh(const std::string &command) { return kivo::bench::run({"sh", "-c", command}); }

std::string www() { return env.dir + "/www"; }
std::string install_dir(const Package &p) { return env.dir + "/opt/" + p.app; }

// The installed tree: one large file and many small ones, of pseudo-random bytes.
bool make_tree(const std::string &root, const Package &p) {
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
    for (long long written = 0; written < p.big_file; written += 1 << 20) {
      fill();
      big.write(reinterpret_cast<const char *>(block.data()),
                static_cast<std::streamsize>(std::min<long long>(1 << 20, p.big_file - written)));
    }
    if (!big) {
      return false;
    }
  }
  fill();
  constexpr size_t small_file = 16 << 10;
  const char *bytes = reinterpret_cast<const char *>(block.data());
  for (int d = 0; d < p.dirs; ++d) {
    const std::string sub = root + "/share/d" + std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f) {
      std::ofstream small(sub + "/f" + std::to_string(f), std::ios::binary);
      const size_t offset = static_cast<size_t>((d * 100 + f) % 64) * small_file;
      small.write(bytes + offset, static_cast<std::streamsize>(small_file));
      if (!small) {
        return false;
      }
    }
  }
  return true;
}

bool build(Package &p) {
  const std::string tree = env.dir + "/tree-" + p.app;
  if (!make_tree(tree, p) ||
      kivo::bench::run({"python3", KIVO_SOURCE_DIR "/tools/kivo_pack.py", "build", "--type", p.type,
                        "--app", p.app, "--version", kVersion, "--repo", www(), "--data", tree,
                        "--installation-path", install_dir(p)},
                       false) != 0) {
    fprintf(stderr, "cannot build the package %s\n", p.label);
    return false;
  }
  fs::remove_all(tree);
  return true;
}

// The package record of P from the manifest that nginx serves.
bool fetch_record(Package &p) {
  const kivo_package *package =
      kivo_package_get_config_from_server(p.app.c_str(), kVersion, env.nginx_url.c_str(), true);
  if (package == nullptr || !package->filename) {
    fprintf(stderr, "cannot fetch the manifest of %s\n", p.label);
    return false;
  }
  p.filename = *package->filename;
  printf("%s: %s, %.1f MiB, unpacked %.1f MiB\n", p.label, p.filename.c_str(),
         static_cast<double>(package->size) / (1 << 20),
         static_cast<double>(package->unpacked_size) / (1 << 20));
  return true;
}

std::string package_url(const std::string &base, const Package &p) {
  return base + "/packages/" + p.app + "/" + kVersion + "/" + p.filename;
}

void stop() {
  env.nginx.reset();
  kivo::bench::remove_scratch_dir(env.dir);
}

// The faster of two commands on FILE, best of two runs each; prints both figures.
std::string faster(const char *what, const std::string &a, const std::string &b,
                   const std::string &file) {
  auto best = [&](const std::string &tool) {
    double t = 1e9;
    for (int i = 0; i < 2; ++i) {
      const auto t0 = Clock::now();
      if (sh(tool + " " + file) != 0) {
        return 1e9;
      }
      t = std::min(t, since(t0));
    }
    return t;
  };
  const double ta = best(a);
  const double tb = best(b);
  const std::string &pick = ta <= tb ? a : b;
  printf("%s: %s %.3f s, %s %.3f s: the reference uses %s\n", what, a.c_str(), ta, b.c_str(), tb,
         pick.c_str());
  return pick;
}

// Scratch, packages, nginx, daemon state, the package records and the reference's digest tools.
bool set_up(std::vector<Package> &packages) {
  env.dir = kivo::bench::make_scratch_dir();
  if (env.dir.empty()) {
    return false;
  }
  printf("building the packages under %s ...\n", env.dir.c_str());
  fflush(stdout);
  for (Package &p : packages) {
    if (!build(p)) {
      return false;
    }
  }
  env.nginx = std::make_unique<kivo::bench::Nginx>(env.dir);
  if (!env.nginx->start()) {
    return false;
  }
  env.nginx_url = env.nginx->base_url();
  env.nginx_ca = env.nginx->ca();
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
  for (Package &p : packages) {
    if (!fetch_record(p)) {
      return false;
    }
  }
  // The digest tools compared on the largest package.
  const std::string probe = env.dir + "/probe";
  const Package &largest =
      *std::max_element(packages.begin(), packages.end(),
                        [](const Package &a, const Package &b) { return a.big_file < b.big_file; });
  if (sh("curl -s --cacert " + env.nginx_ca + " -o " + probe + " " +
         package_url(env.nginx_url, largest)) != 0) {
    fprintf(stderr, "cannot fetch the package with curl\n");
    return false;
  }
  env.md5_tool = faster("MD5", "openssl dgst -md5", "md5sum", probe);
  env.sha256_tool = faster("SHA-256", "openssl dgst -sha256", "sha256sum", probe);
  unlink(probe.c_str());
  return true;
}

std::string version_dir(const Package &p) {
  return env.dir + "/packages/" + p.app + "/" + kVersion;
}

// Everything a run left: the package file and what came out of it, and the installed tree. The
// record (kpkg_info.json) stays.
void clean(const Package &p) {
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(version_dir(p), ec)) {
    if (entry.path().filename() != "kpkg_info.json") {
      fs::remove_all(entry.path(), ec);
    }
  }
  fs::remove_all(install_dir(p), ec);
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
  std::string name;
  double seconds;
};

// The steps from DOWNLOADING to INSTALLED as the task processor runs them for an app that is not
// installed yet. Time, or a negative value on failure.
double daemon_steps(const Package &p, double &rss_growth_mib) {
  kivo_task task;
  task.id = 1;
  task.app_name = p.app;
  task.target_version = kVersion;
  task.action = KIVO_TASK_ACTION_INSTALL;
  // Reset the peak to the current size, so the peak below is the steps' own.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = kivo::bench::status_kib("VmRSS:");
  const auto t0 = Clock::now();
  struct {
    const char *status;
    int (*run)(kivo_task *, bool, bool);
  } const steps[] = {{"DOWNLOADING", kivo_execute_download},
                     {"PRE_UNPACKING", kivo_execute_pre_unpacking},
                     {"UNPACKING", kivo_execute_unpack},
                     {"POST_UNPACKING", kivo_execute_post_unpacking}};
  const char *failed = nullptr;
  for (const auto &step : steps) {
    if (quiet([&] { return step.run(&task, true, true); }) != 0) {
      failed = step.status;
      break;
    }
  }
  const double seconds = since(t0);
  rss_growth_mib = static_cast<double>(kivo::bench::status_kib("VmHWM:") - before) / 1024.0;
  if (failed != nullptr) {
    fprintf(stderr, "%s: the step %s failed (%s)\n", p.label, failed,
            task.error_msg.value_or("").c_str());
    return -1;
  }
  return seconds;
}

// The reference's commands with their phase names, fetching from BASE trusting CA; the first,
// mkdir, is no phase of its own.
std::vector<std::pair<std::string, std::string>> reference_commands(const Package &p,
                                                                    const std::string &base,
                                                                    const std::string &ca) {
  const std::string file = env.dir + "/ref/" + p.filename;
  const std::string out = env.dir + "/ref/out";
  const bool deb = std::string(p.type) == "deb";
  return {
      {"mkdir", "mkdir -p " + out + " " + install_dir(p)},
      {"curl -o", "curl -s --cacert " + ca + " -o " + file + " " + package_url(base, p)},
      {env.md5_tool, env.md5_tool + " " + file},
      {env.sha256_tool, env.sha256_tool + " " + file},
      deb ? std::pair<std::string, std::string>{"ar x", "cd " + out + " && ar x " + file}
          : std::pair<std::string, std::string>{"tar -x outer", "tar -xf " + file + " -C " + out},
      deb ? std::pair<std::string, std::string>{"tar -x data.tar.xz", "tar -xf " + out +
                                                                          "/data.tar.xz -C " +
                                                                          install_dir(p)}
          : std::pair<std::string, std::string>{"tar -x data.tar", "tar -xf " + out +
                                                                       "/data.tar -C " +
                                                                       install_dir(p)},
  };
}

double reference(const Package &p, const std::string &base, const std::string &ca) {
  std::string joined;
  for (const auto &[name, command] : reference_commands(p, base, ca)) {
    joined += (joined.empty() ? "" : " && ") + command;
  }
  const auto t0 = Clock::now();
  const int rc = sh(joined);
  const double seconds = since(t0);
  return rc == 0 ? seconds : -1;
}

// The daemon's steps again, phase by phase, through the functions the steps call.
std::vector<Phase> daemon_phases(const Package &p) {
  std::vector<Phase> phases;
  kivo_package *package = kivo_package_find(p.app.c_str(), kVersion, true, true);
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
  timed("download, digests", [&] {
    kivo_stream_digest digest;
    kivo_download_watch watch;
    watch.start = [&](int, int64_t) { return digest.start(true, true); };
    watch.data = [&](const char *data, size_t size) { digest.update(data, size); };
    kivo_download_result result;
    char md5[33];
    char sha[65];
    return kivo_download_resume(package_url(env.nginx_url, p), 50, 300, file, {}, result, &watch) ==
               0 &&
           digest.finish(md5, sha);
  });
  std::string data = dir + "/data.tar";
  if (std::string(p.type) == "kpkg") {
    timed("outer extraction", [&] { return kivo_decompress(dir.c_str(), file.c_str()) == 0; });
    timed("control extraction", [&] {
      return kivo_decompress((dir + "/control").c_str(), (dir + "/control.tar").c_str()) == 0;
    });
  } else {
    timed("inner archives", [&] {
      auto d = kivo_decompress_specify_file(file.c_str(), "data.tar", dir.c_str(), false);
      auto c = kivo_decompress_specify_file(file.c_str(), "control.tar", dir.c_str(), false);
      if (d) {
        data = *d;
      }
      return d && c && kivo_decompress((dir + "/control").c_str(), c->c_str()) == 0;
    });
    const std::string plain = data + ".plain";
    timed("data decompression",
          [&] { return kivo_archive_decompress_to(data.c_str(), plain.c_str()) == 1; });
    data = plain;
  }
  timed("file list",
        [&] { return kivo_write_file_list(data.c_str(), (dir + "/file_list.txt").c_str()) == 0; });
  timed("data extraction", [&] {
    fs::create_directories(install_dir(p));
    return kivo_decompress(install_dir(p).c_str(), data.c_str()) == 0;
  });
  return phases;
}

std::vector<Phase> reference_phases(const Package &p) {
  std::vector<Phase> phases;
  for (const auto &[name, command] : reference_commands(p, env.nginx_url, env.nginx_ca)) {
    const auto t0 = Clock::now();
    const int rc = sh(command);
    phases.push_back({name, rc == 0 ? since(t0) : -1});
  }
  phases.erase(phases.begin());  // mkdir is no phase of its own
  return phases;
}

void print_phases(const std::string &side, const std::vector<Phase> &phases) {
  double total = 0;
  printf("%s, phase by phase:\n", side.c_str());
  for (const Phase &p : phases) {
    printf("  %-24s %7.3f s\n", p.name.c_str(), p.seconds);
    total += p.seconds;
  }
  printf("  %-24s %7.3f s\n", "sum", total);
}

// The install steps in this process against the reference for P; false when a run failed.
bool steps_against_reference(const Package &p) {
  kivo::bench::RoundTimes times;
  printf("\n== %s: install steps in this process against the reference (nginx) ==\n", p.label);
  for (int i = 0; i < kivo::bench::rounds(); ++i) {
    clean(p);
    const double r = reference(p, env.nginx_url, env.nginx_ca);
    clean(p);
    double growth = 0;
    const double k = daemon_steps(p, growth);
    if (r <= 0 || k <= 0) {
      fprintf(stderr, "%s: round %d failed (reference %.3f, steps %.3f)\n", p.label, i + 1, r, k);
      return false;
    }
    times.add(p.label, "reference", r, "install steps", k, growth);
  }
  clean(p);
  print_phases("reference", reference_phases(p));
  clean(p);
  print_phases("install steps", daemon_phases(p));
  clean(p);
  using kivo::bench::median;
  const double ratio = times.ratio();
  printf("%s: median install steps %.3f s, reference %.3f s, ratio %.3f (goal <= %.2f) %s\n",
         p.label, median(times.ours), median(times.reference), ratio, kGoalRatio,
         ratio <= kGoalRatio ? "met" : "MISSED");
  printf("%s: largest peak resident set growth %.1f MiB (goal < %.0f) %s\n", p.label,
         times.peak_growth_mib, kGoalRssMiB,
         times.peak_growth_mib < kGoalRssMiB ? "met" : "MISSED");
  return true;
}

// The whole daemon on a fresh node: The time from the check that delivered the install
// task of P to INSTALLED in tasks.json; negative on failure.
double whole_program(const Package &p, kivo::test::ReferenceServer &server,
                     const kivo::test::TestCa &ca, const kivo::test::PrivateTmp &private_tmp,
                     int round) {
  using kivo::test::count_of;
  using kivo::test::read_file;
  const std::string node = "bench-" + p.app + "-" + std::to_string(round);
  const std::string root = env.dir + "/node-" + node;
  const std::string conf = root + "/etc/kivo/kivo_updater";
  fs::create_directories(root + "/out");
  std::error_code ec;
  fs::remove_all(install_dir(p), ec);
  if (!kivo::test::write_server_settings(conf + "/server.json", server.base_url(), kKey,
                                         ca.ca_cert)) {
    return -1;
  }
  sync();
  kivo::test::ChildProcess daemon({KIVO_BINARY_DIR "/updater/kivo_updater", "--install_path", root,
                                   "--node_id", node, "--check_update_time", "1"},
                                  root + "/out", [&] { return private_tmp.enter(); });
  const std::string check = "apps:check node=" + node + " status=200";
  double seconds = -1;
  if (daemon.started() &&
      kivo::test::wait_until([&] { return count_of(server.log(), check) >= 1; }, 60s)) {
    const std::string task = "[{\"id\":1,\"app_name\":\"" + p.app + "\",\"app_target_version\":\"" +
                             kVersion + "\",\"action\":1,\"app_src\":\"" + server.base_url() +
                             "\"}]";
    server.admin("POST", node, "tasks", task, ca.ca_cert);
    // The server logs an exchange before it answers: the line of the check that carries the task.
    auto delivered = [&] {
      const std::string log = server.log();
      for (size_t at = log.find(check); at != std::string::npos; at = log.find(check, at + 1)) {
        const size_t end = log.find('\n', at);
        if (log.substr(at, end - at).find(" tasks=1") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    const auto deadline = Clock::now() + 120s;
    auto t0 = Clock::now();
    bool seen = false;
    // Polled every 2 ms: the figure is a second or less for a small package.
    while (Clock::now() < deadline) {
      if (!seen && delivered()) {
        seen = true;
        t0 = Clock::now();
      }
      if (seen && read_file(conf + "/tasks.json").find("\"INSTALLED\"") != std::string::npos) {
        seconds = since(t0);
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  if (seconds < 0) {
    fprintf(stderr, "%s: the daemon did not install the package in time; its log:\n%s\n", p.label,
            read_file(conf + "/kivo_updater.log").c_str());
  }
  daemon.signal(SIGTERM);
  daemon.wait(30s);
  fs::remove_all(root, ec);
  return seconds;
}

bool program_against_reference(const std::vector<Package> &packages) {
  using namespace kivo::test;
  printf(
      "\n== the daemon's program against the reference server (from the check that delivers "
      "the task to INSTALLED) ==\n");
  if (geteuid() != 0 || !PrivateTmp::available()) {
    printf("skipped: needs root and mount namespaces\n");
    return true;
  }
  TestCa ca;
  if (!make_test_ca(env.dir, "ref", ca)) {
    return false;
  }
  ReferenceServer server(env.dir, ca.server_cert, ca.server_key, kKey, www());
  if (!server.started()) {
    return false;
  }
  PrivateTmp private_tmp(env.dir);
  for (const Package &p : packages) {
    kivo::bench::RoundTimes times;
    for (int i = 0; i < kivo::bench::rounds(); ++i) {
      clean(p);
      const double r = reference(p, server.base_url(), ca.ca_cert);
      clean(p);
      const double k = whole_program(p, server, ca, private_tmp, i);
      if (r <= 0 || k <= 0) {
        return false;
      }
      times.add(p.label, "reference", r, "kivo_updater", k, -1);
    }
    clean(p);
    using kivo::bench::median;
    const double ratio = times.ratio();
    printf("%s: median kivo_updater %.3f s, reference %.3f s, ratio %.3f", p.label,
           median(times.ours), median(times.reference), ratio);
    if (p.big_file < (1 << 20)) {
      printf(" (goal <= %.1f s) %s\n", kGoalSmallSeconds,
             median(times.ours) <= kGoalSmallSeconds ? "met" : "MISSED");
    } else {
      printf(" (goal <= %.2f) %s\n", kGoalRatio, ratio <= kGoalRatio ? "met" : "MISSED");
    }
  }
  return true;
}

}  // namespace

int main() {
  std::vector<Package> packages = {
      {"256 MiB kpkg", "kpkg", "bench", 200LL << 20, 35, ""},
      {"deb with xz data", "deb", "benchdeb", 48LL << 20, 20, ""},
      {"small kpkg", "kpkg", "benchsmall", 4 << 10, 1, ""},
  };
  bool ok = set_up(packages);
  for (size_t i = 0; ok && i < 2; ++i) {
    ok = steps_against_reference(packages[i]);
  }
  if (ok) {
    ok = program_against_reference(packages);
  }
  kivo_task_destroy();
  kivo_app_destroy();
  kivo_package_list_destroy();
  kivo_config_destroy();
  kivo_option_info.reset();
  stop();
  return ok ? 0 : 1;
}
