// What an operator sees when a node installs a package: the daemon's own program (kivo_updater, a
// fresh node each round, fetching over loopback HTTPS from the reference server
// tools/kivo_server.py) timed from the moment tasks.json shows DOWNLOADING to the moment it shows
// INSTALLED, side by side with the common tools doing the same work in sequence from the same
// server and promising the same durability: `curl -o F URL && MD5 F && SHA256 F && tar -xf F &&
// tar -xf data.tar -C INSTALL_DIR && sync -f INSTALL_DIR`, where MD5 and SHA256 are whichever of
// openssl dgst and coreutils (md5sum, sha256sum) is faster on this machine, measured here first.
//
// Packages: a 256 MiB kpkg (one file of 200 MiB and 3,500 files of 16 KiB; goal: median ratio at
// most 0.75), a kpkg of 20,000 files of 4 KiB (goal: at most 0.9), and a small kpkg timed from the
// update check that delivers its task to INSTALLED (goal: at most 1 s). The daemon's peak resident
// set may grow by less than 32 MiB during an install (VmHWM at INSTALLED against VmRSS at
// DOWNLOADING). Rounds alternate the two sides on a clean store and installation path; medians of
// 3 rounds (KIVO_BENCH_ROUNDS), over the packages KIVO_BENCH_PACKAGES names (all when unset). The
// packages are built with tools/kivo_pack.py under $TMPDIR (default /var/tmp), which should be a
// disk, not tmpfs. Needs root and mount namespaces (the settings file must be owned by root, the
// command socket lives in a private /tmp).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "child_process.h"
#include "kivo_server_fixture.h"
#include "private_tmp.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char *kVersion = "1.0";
constexpr const char *kKey = "Abcdefghij0123456789";
constexpr double kGoalRssMiB = 32;
constexpr double kGoalSmallSeconds = 1.0;

// One package of the benchmark.
struct Package {
  const char *label;
  const char *type;  // kpkg or deb
  std::string app;
  long long big_file;  // bytes of the one large file (none when 0)
  int dirs;            // directories of 100 small files
  size_t small_file;   // bytes of each small file
  double goal_ratio;   // 0: timed from the delivering check against kGoalSmallSeconds
  std::string filename;
};

struct Env {
  std::string dir;  // scratch: certificates, the repository, the nodes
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
  if (p.big_file > 0) {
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
  const size_t small_file = p.small_file;
  const char *bytes = reinterpret_cast<const char *>(block.data());
  for (int d = 0; d < p.dirs; ++d) {
    const std::string sub = root + "/share/d" + std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f) {
      std::ofstream small(sub + "/f" + std::to_string(f), std::ios::binary);
      const size_t offset = static_cast<size_t>((d * 100 + f) % 64) * (16 << 10);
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

// The package file's name, as the builder put it in the repository.
bool find_filename(Package &p) {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(www() + "/packages/" + p.app + "/" + kVersion, ec)) {
    const std::string name = e.path().filename();
    if (name.ends_with(".kpkg") || name.ends_with(".deb")) {
      p.filename = name;
      printf("%s: %s, %.1f MiB\n", p.label, name.c_str(),
             static_cast<double>(e.file_size()) / (1 << 20));
      return true;
    }
  }
  fprintf(stderr, "no package file of %s\n", p.label);
  return false;
}

std::string package_url(const std::string &base, const Package &p) {
  return base + "/packages/" + p.app + "/" + kVersion + "/" + p.filename;
}

void stop() { kivo::bench::remove_scratch_dir(env.dir); }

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

// Scratch, packages and the reference's digest tools.
bool set_up(std::vector<Package> &packages) {
  env.dir = kivo::bench::make_scratch_dir();
  if (env.dir.empty()) {
    return false;
  }
  printf("building the packages under %s ...\n", env.dir.c_str());
  fflush(stdout);
  for (Package &p : packages) {
    if (!build(p) || !find_filename(p)) {
      return false;
    }
  }
  // The digest tools compared on the largest package.
  const Package &largest =
      *std::max_element(packages.begin(), packages.end(),
                        [](const Package &a, const Package &b) { return a.big_file < b.big_file; });
  const std::string probe =
      www() + "/packages/" + largest.app + "/" + kVersion + "/" + largest.filename;
  env.md5_tool = faster("MD5", "openssl dgst -md5", "md5sum", probe);
  env.sha256_tool = faster("SHA-256", "openssl dgst -sha256", "sha256sum", probe);
  return true;
}

// Everything a run left: the installed tree and the reference's files. Synced before a round
// starts, so neither side waits for the other's write-back.
void clean(const Package &p) {
  std::error_code ec;
  fs::remove_all(install_dir(p), ec);
  fs::remove_all(env.dir + "/ref", ec);
  sync();
}

struct Phase {
  std::string name;
  double seconds;
};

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
      {"sync -f", "sync -f " + install_dir(p)},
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

std::vector<Phase> reference_phases(const Package &p, const std::string &base,
                                    const std::string &ca) {
  std::vector<Phase> phases;
  for (const auto &[name, command] : reference_commands(p, base, ca)) {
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

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"), -1 when absent.
long process_kib(pid_t pid, const char *field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) {
      return std::atol(line.c_str() + strlen(field));
    }
  }
  return -1;
}

// KIVO_BENCH_DAEMON_PREFIX split at blanks: a command the daemon runs under (its first word a
// path), such as "/usr/bin/strace -f -c -o FILE" to count its system calls; none when unset. Its
// figures then time the daemon under that command.
std::vector<std::string> daemon_prefix() {
  std::vector<std::string> words;
  const char *prefix = std::getenv("KIVO_BENCH_DAEMON_PREFIX");
  std::string word;
  for (const char *c = prefix != nullptr ? prefix : ""; *c != '\0'; ++c) {
    if (*c != ' ') {
      word += *c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) {
    words.push_back(word);
  }
  return words;
}

// The daemon's process: PID itself, or under a prefix command the pid the daemon wrote into its
// lock file in CONF (the prefix may start it through processes of its own, and passes on no
// signal, so the daemon is the one asked to stop); PID when the file names none.
pid_t daemon_process(pid_t pid, const std::string &conf) {
  if (daemon_prefix().empty()) {
    return pid;
  }
  std::ifstream in(conf + "/kivo_updater.lock");
  pid_t own = 0;
  return in >> own && own > 0 ? own : pid;
}

// The whole daemon on a fresh node: the time from DOWNLOADING (for the small package: from the
// check that delivered the install task of P) to INSTALLED in tasks.json, and in GROWTH_MIB the
// growth of its peak resident set meanwhile; negative on failure.
double whole_program(const Package &p, kivo::test::ReferenceServer &server,
                     const kivo::test::TestCa &ca, const kivo::test::PrivateTmp &private_tmp,
                     int round, double &growth_mib) {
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
  std::vector<std::string> argv = daemon_prefix();
  for (const std::string &a :
       {std::string(KIVO_BINARY_DIR "/updater/kivo_updater"), std::string("--install_path"), root,
        std::string("--node_id"), node, std::string("--check_update_time"), std::string("1")}) {
    argv.push_back(a);
  }
  kivo::test::ChildProcess daemon(argv, root + "/out", [&] { return private_tmp.enter(); });
  const std::string check = "apps:check node=" + node + " status=200";
  double seconds = -1;
  pid_t pid = -1;
  if (daemon.started() &&
      kivo::test::wait_until([&] { return count_of(server.log(), check) >= 1; }, 60s)) {
    // Checking, the daemon has taken its lock.
    pid = daemon_process(daemon.pid(), conf);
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
    long rss_start = -1;
    // Polled every 2 ms: the figure is a second or less for a small package. The small package is
    // timed from the check that delivers its task, the others from DOWNLOADING in tasks.json.
    while (Clock::now() < deadline) {
      if (!seen) {
        seen = p.goal_ratio > 0
                   ? read_file(conf + "/tasks.json").find("\"DOWNLOADING\"") != std::string::npos
                   : delivered();
        if (seen) {
          t0 = Clock::now();
          rss_start = process_kib(pid, "VmRSS:");
        }
      }
      if (seen && read_file(conf + "/tasks.json").find("\"INSTALLED\"") != std::string::npos) {
        seconds = since(t0);
        growth_mib = static_cast<double>(process_kib(pid, "VmHWM:") - rss_start) / 1024;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  if (seconds < 0) {
    fprintf(stderr, "%s: the daemon did not install the package in time; its log:\n%s\n", p.label,
            read_file(conf + "/kivo_updater.log").c_str());
  }
  if (pid > 0) {
    (void)kill(pid, SIGTERM);
  } else {
    daemon.signal(SIGTERM);
  }
  daemon.wait(30s);
  fs::remove_all(root, ec);
  return seconds;
}

bool program_against_reference(const std::vector<Package> &packages) {
  using namespace kivo::test;
  printf("\n== kivo_updater against the reference, from DOWNLOADING to INSTALLED ==\n");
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
  std::string summary;
  for (const Package &p : packages) {
    kivo::bench::RoundTimes times;
    for (int i = 0; i < kivo::bench::rounds(); ++i) {
      clean(p);
      const double r = reference(p, server.base_url(), ca.ca_cert);
      clean(p);
      double growth = 0;
      const double k = whole_program(p, server, ca, private_tmp, i, growth);
      if (r <= 0 || k <= 0) {
        return false;
      }
      times.add(p.label, "reference", r, "kivo_updater", k, growth);
    }
    clean(p);
    print_phases(std::string(p.label) + ": reference",
                 reference_phases(p, server.base_url(), ca.ca_cert));
    clean(p);
    using kivo::bench::median;
    const double ratio = times.ratio();
    char line[512];
    if (p.goal_ratio <= 0) {
      snprintf(line, sizeof line,
               "%s: median kivo_updater %.3f s from the delivering check "
               "(goal <= %.1f s) %s\n",
               p.label, median(times.ours), kGoalSmallSeconds,
               median(times.ours) <= kGoalSmallSeconds ? "met" : "MISSED");
    } else {
      snprintf(line, sizeof line,
               "%s: median kivo_updater %.3f s, reference %.3f s, ratio %.3f "
               "(goal <= %.2f) %s\n",
               p.label, median(times.ours), median(times.reference), ratio, p.goal_ratio,
               ratio <= p.goal_ratio ? "met" : "MISSED");
    }
    summary += line;
    snprintf(line, sizeof line, "%s: largest peak resident set growth %.1f MiB (goal < %.0f) %s\n",
             p.label, times.peak_growth_mib, kGoalRssMiB,
             times.peak_growth_mib < kGoalRssMiB ? "met" : "MISSED");
    summary += line;
  }
  printf("\n%s", summary.c_str());
  return true;
}

}  // namespace

int main() {
  std::vector<Package> packages = {
      {"256 MiB kpkg", "kpkg", "bench", 200LL << 20, 35, 16 << 10, 0.75, ""},
      {"20,000 files of 4 KiB", "kpkg", "benchmany", 0, 200, 4 << 10, 0.9, ""},
      {"small kpkg", "kpkg", "benchsmall", 4 << 10, 1, 16 << 10, 0, ""},
  };
  // KIVO_BENCH_PACKAGES: the apps to run ("bench,benchsmall"); all when unset.
  if (const char *only = std::getenv("KIVO_BENCH_PACKAGES")) {
    const std::string list = std::string(",") + only + ",";
    std::erase_if(packages, [&list](const Package &p) {
      return list.find("," + p.app + ",") == std::string::npos;
    });
  }
  bool ok = set_up(packages) && program_against_reference(packages);
  stop();
  return ok ? 0 : 1;
}
