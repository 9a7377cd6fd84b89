// What an idle daemon costs: kivo_updater started against the reference server over HTTPS with
// the default periods except an update check every 10 s, then left alone for 60 s once its first
// check has gone through. Prints the peak resident set (VmHWM), the daemon's own memory
// (Private_Dirty of smaps_rollup), its CPU time against the wall time, and the largest mappings,
// beside the goals: own memory at most 2 MiB, resident set at most 12 MiB, CPU at most 0.1 %.
// Needs root (the settings file must be owned by root); run the plain build, not a sanitizer one.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kivo_server_fixture.h"
#include "private_tmp.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using kivo::test::count_of;
using kivo::test::read_file;

constexpr const char *kKey = "Abcdefghij0123456789";
constexpr const char *kNode = "idle-node";

// 60 s unless KIVO_IDLE_SECONDS says otherwise.
std::chrono::seconds idle_time() {
  const char *text = std::getenv("KIVO_IDLE_SECONDS");
  return std::chrono::seconds(text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 60);
}

// A field of /proc/PID/status or smaps_rollup in KiB, -1 when absent.
long field_kib(const std::string &text, const std::string &name) {
  const auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) {
    return -1;
  }
  return std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

// User plus system CPU time of PID, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream in(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) {  // fields 3 (state) to 13
    in >> skip;
  }
  unsigned long long utime = 0, stime = 0;
  in >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Mapping {
  std::string name;
  long size_kib = 0;
  long rss_kib = 0;
  long private_dirty_kib = 0;
};

// The mappings of PID from smaps, one entry per file (all its segments together); anonymous
// mappings one by one, named by their size so that thread stacks stand out.
std::vector<Mapping> mappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, Mapping> by_name;
  std::vector<Mapping> anon;
  Mapping *current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    const bool header = colon == std::string::npos || line.find('-') < colon;
    if (header) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, path);
      if (path.empty()) {
        anon.push_back(Mapping{"[anon]", 0, 0, 0});
        current = &anon.back();
      } else {
        current = &by_name[path];
        current->name = path;
      }
      continue;
    }
    if (current == nullptr) {
      continue;
    }
    const long kib = std::strtol(line.c_str() + colon + 1, nullptr, 10);
    const std::string key = line.substr(0, colon);
    if (key == "Size") {
      current->size_kib += kib;
    } else if (key == "Rss") {
      current->rss_kib += kib;
    } else if (key == "Private_Dirty") {
      current->private_dirty_kib += kib;
    }
  }
  std::vector<Mapping> out;
  for (auto &[name, m] : by_name) {
    out.push_back(m);
  }
  for (auto &m : anon) {
    m.name = "[anon " + std::to_string(m.size_kib) + " kB]";
    out.push_back(m);
  }
  std::sort(out.begin(), out.end(),
            [](const Mapping &a, const Mapping &b) { return a.rss_kib > b.rss_kib; });
  return out;
}

void print_mappings(const char *title, const std::vector<Mapping> &maps) {
  std::printf("\n%s (KiB):\n%8s %10s %8s  %s\n", title, "Rss", "PrivDirty", "Size", "name");
  for (size_t i = 0; i < maps.size() && i < 12; ++i) {
    std::printf("%8ld %10ld %8ld  %s\n", maps[i].rss_kib, maps[i].private_dirty_kib,
                maps[i].size_kib, maps[i].name.c_str());
  }
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main() {
  using namespace kivo::test;
  if (geteuid() != 0) {
    std::fprintf(stderr, "idle_bench needs root: the settings file must be owned by root\n");
    return 1;
  }
  TempDir dir;
  TestCa ca;
  if (!make_test_ca(dir.path(), "idle", ca)) {
    return 1;
  }
  ReferenceServer server(dir.path(), ca.server_cert, ca.server_key, kKey);
  if (!server.started()) {
    return 1;
  }
  const std::string conf = dir / "root/etc/kivo/kivo_updater";
  if (std::system(("mkdir -p " + conf + " " + (dir / "out")).c_str()) != 0) {
    return 1;
  }
  if (!write_server_settings(conf + "/server.json", server.base_url(), kKey, ca.ca_cert)) {
    return 1;
  }

  // The command socket has a fixed name under /tmp: a private /tmp keeps other daemons out.
  std::unique_ptr<PrivateTmp> private_tmp;
  if (PrivateTmp::available()) {
    private_tmp = std::make_unique<PrivateTmp>(dir.path());
  }
  // Started as its unit starts it, with the unit's environment.
  std::istringstream unit(read_file(KIVO_SOURCE_DIR "/packaging/systemd/kivo_updater.service"));
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("Environment=", 0) == 0) {
      const std::string assignment = line.substr(std::strlen("Environment="));
      const auto eq = assignment.find('=');
      setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
      std::printf("unit environment: %s\n", assignment.c_str());
    }
  }
  // A program linked a moment ago sits in dirty page-cache pages, which smaps counts as the
  // process's own until they are written back.
  sync();
  const auto started = std::chrono::steady_clock::now();
  ChildProcess daemon({KIVO_BINARY_DIR "/updater/kivo_updater", "--install_path", dir / "root",
                       "--node_id", kNode, "--check_update_time", "10"},
                      dir / "out",
                      private_tmp ? [&] { return private_tmp->enter(); } : std::function<int()>{});
  if (!daemon.started()) {
    return 1;
  }
  const std::string check = "apps:check node=" + std::string(kNode) + " status=200";
  if (!wait_until([&] { return count_of(server.log(), check) >= 1; }, 60s)) {
    std::fprintf(stderr, "no update check reached the server:\n%s\n", server.log().c_str());
    return 1;
  }
  const auto idle_from = std::chrono::steady_clock::now();
  const double cpu_from = cpu_seconds(daemon.pid());
  const size_t checks_from = count_of(server.log(), check);
  std::this_thread::sleep_for(idle_time());  // the measurement itself, not a wait for an event
  const auto idle_to = std::chrono::steady_clock::now();
  const double cpu_to = cpu_seconds(daemon.pid());
  const size_t checks = count_of(server.log(), check) - checks_from;

  const std::string proc = "/proc/" + std::to_string(daemon.pid());
  const std::string status = "\n" + read_file(proc + "/status");
  const std::string rollup = "\n" + read_file(proc + "/smaps_rollup");
  const long hwm = field_kib(status, "VmHWM");
  const long rss = field_kib(status, "VmRSS");
  const long own = field_kib(rollup, "Private_Dirty");
  const long threads = field_kib(status, "Threads");
  auto maps = mappings(daemon.pid());

  const double idle_wall = std::chrono::duration<double>(idle_to - idle_from).count();
  const double total_wall = std::chrono::duration<double>(idle_to - started).count();
  const double idle_cpu_pct = 100.0 * (cpu_to - cpu_from) / idle_wall;
  std::printf(
      "kivo_updater idle for %.0f s after its first check (%zu checks in that time, "
      "%ld threads)\n",
      idle_wall, checks, threads);
  std::printf("%-28s %10s %10s %10s\n", "", "measured", "goal", "before");
  std::printf("%-28s %8.1f M %8.1f M %8.1f M\n", "peak resident set (VmHWM)", mib(hwm), 12.0, 13.5);
  std::printf("%-28s %8.1f M %10s %10s\n", "resident set now (VmRSS)", mib(rss), "", "");
  std::printf("%-28s %8.2f M %8.1f M %8.1f M\n", "own memory (Private_Dirty)", mib(own), 2.0, 2.1);
  std::printf("%-28s %8.3f %% %8.3f %% %10s\n", "CPU while idle", idle_cpu_pct, 0.1, "");
  std::printf("%-28s %8.3f s over %.0f s\n", "CPU since start", cpu_to, total_wall);
  print_mappings("largest resident mappings", maps);
  std::sort(maps.begin(), maps.end(), [](const Mapping &a, const Mapping &b) {
    return a.private_dirty_kib > b.private_dirty_kib;
  });
  print_mappings("largest own memory", maps);

  daemon.signal(SIGTERM);
  const auto ended = daemon.wait(30s);
  if (!ended || exit_code(*ended) != 0) {
    std::fprintf(stderr, "the daemon did not stop cleanly\n");
    return 1;
  }
  const bool met = mib(hwm) <= 12.0 && mib(own) <= 2.0 && idle_cpu_pct <= 0.1;
  std::printf("\ngoals %s\n", met ? "met" : "missed");
  return 0;
}
