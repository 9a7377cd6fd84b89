// Cost of one dialer cycle when nothing changed: 128 units of which 64 are live PPP links (tun
// devices in a network namespace of the benchmark's own). Measures the worker's own CPU time per
// cycle outside its pauses and the processes it starts, and prints both beside the goal: no
// process but the one "ip route" query and the queue-length reads of the existing links, and
// worker CPU under 2% of the cycle. Then the link tracking: the other 64 units are made live too, a
// peer process answers every echo, and the worker's CPU for one probe round over the 128 links is
// printed as a share of the 5 s between rounds (goal: under 1% of one core) beside the share of an
// unchanged cycle over the same 128 links alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "dialer_route.h"
#include "dialer_track.h"
#include "dialer_worker.h"

extern char **environ;

namespace {

using namespace kivo::multiple;

constexpr unsigned kLive = 64;

/// The host system without the waiting and the log: pauses are added up instead of slept, and
/// every process started is counted by kind.
class counting_system : public dialer_host_system {
 public:
  using dialer_host_system::dialer_host_system;
  void run(const std::string &command) override {
    other++;
    dialer_host_system::run(command);
  }
  std::string read_line(const std::string &command) override {
    if (command == "ip route") {
      route_queries++;
    } else if (command.rfind("ip link show | grep ppp", 0) == 0) {
      queue_reads++;
    } else {
      other++;
    }
    return dialer_host_system::read_line(command);
  }
  void pause_ms(unsigned ms) override { paused_ms += ms; }
  void log(const std::string &) override {}
  void log_flush() override {}

  void reset() { route_queries = queue_reads = other = paused_ms = 0; }
  uint64_t route_queries = 0;
  uint64_t queue_reads = 0;
  uint64_t other = 0;
  uint64_t paused_ms = 0;
};

bool add_links(unsigned parity, std::string &why);

/// Moves this process into its own network and mount namespaces with a tmpfs over
/// /etc/iproute2 and a scratch working directory, and makes the 64 live links there.
bool make_node(std::string &why, std::string &scratch) {
  if (geteuid() != 0) {
    why = "needs root for its network namespace";
    return false;
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/etc/iproute2", "tmpfs", 0, nullptr) != 0) {
    why = "cannot make a private network and mount namespace";
    return false;
  }
  char dir[] = "/tmp/kivo-dialer-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    why = "cannot make a scratch directory";
    return false;
  }
  scratch = dir;
  if (mount("tmpfs", dir, "tmpfs", 0, nullptr) != 0 || chdir(dir) != 0) {
    why = "cannot make a scratch directory";
    return false;
  }
  return add_links(0, why);
}

/// Makes the 64 tun devices ppp<2k+parity> with an address and a peer.
bool add_links(unsigned parity, std::string &why) {
  std::string batch;
  for (unsigned k = 0; k < kLive; ++k) {
    const std::string name = "ppp" + std::to_string(k * 2 + parity);
    batch += "tuntap add dev " + name + " mode tun\n";
    batch += "addr add 100.64." + std::to_string(k) + "." + std::to_string(2 + parity) +
             " peer 10.0." + std::to_string(k % 4) + ".1 dev " + name + "\n";
    batch += "link set " + name + " up\n";
  }
  std::FILE *f = std::fopen("links.batch", "we");
  if (f == nullptr) {
    why = "cannot write the link batch";
    return false;
  }
  std::fputs(batch.c_str(), f);
  std::fclose(f);
  if (std::system("ip -batch links.batch") != 0) {
    why = "cannot make the tun devices";
    return false;
  }
  return true;
}

struct summary {
  double cpu_ms = 0;
  double cycle_ms = 0;
  double processes = 0;
  double other = 0;
  double all_cycle_cpu_ms = 0;  // unchanged cycle over 128 live links, tracking off
  double all_cycle_ms = 0;
  double round_cpu_ms = 0;  // one probe round over 128 live links
  double round_ms = 0;
  double answered = 0;
};
summary g_summary;  // written by the benchmark thread only

double cpu_now_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

/// Discovery and the two set-up cycles with standard error silenced; false when they failed.
bool set_up(counting_system &sys, dialer_worker_info &info) {
  const int saved_err = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, STDERR_FILENO);
  dialer_discover(sys, info);
  int setup = 0;
  for (int i = 0; i < 2 && setup == 0; ++i) {
    setup = dialer_cycle(sys, info);
  }
  dup2(saved_err, STDERR_FILENO);
  close(saved_err);
  close(null);
  return setup == 0;
}

/// The worker's CPU and wall time of fn, in ms.
template <class Fn>
std::pair<double, double> measure(Fn fn) {
  const double cpu0 = cpu_now_ms();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return {cpu_now_ms() - cpu0,
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()};
}

void BM_UnchangedCycle(benchmark::State &state) {
  counting_system sys(open_query_socket());
  auto info = std::make_unique<dialer_worker_info>();
  // Discovery and the two cycles that set every link up are not part of the measure; the
  // complaints of "ip" about tables and rules that do not exist yet are not shown.
  if (!set_up(sys, *info)) {
    state.SkipWithError("setting up the links failed");
    return;
  }
  sys.reset();
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_now_ms();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(dialer_cycle(sys, *info));
    wall +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpu_now_ms() - cpu0;
  }
  const auto n = static_cast<double>(state.iterations());
  g_summary.cpu_ms = cpu / n;
  g_summary.cycle_ms = (wall + static_cast<double>(sys.paused_ms)) / n;
  g_summary.processes = static_cast<double>(sys.route_queries + sys.queue_reads + sys.other) / n;
  g_summary.other = static_cast<double>(sys.other) / n;
  state.counters["processes_per_cycle"] = g_summary.processes;
  state.counters["worker_cpu_ms"] = g_summary.cpu_ms;
  state.counters["cpu_share_pct"] = 100.0 * g_summary.cpu_ms / g_summary.cycle_ms;
}
BENCHMARK(BM_UnchangedCycle)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrackRound(benchmark::State &state) {
#ifndef KIVO_ECHO_PEER
  state.SkipWithError("built without the tests' echo peer");
  return;
#else
  std::string why;
  if (!add_links(1, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<std::string> args = {KIVO_ECHO_PEER, "."};
  for (unsigned k = 0; k < kDialerUnits; ++k) {
    args.push_back("ppp" + std::to_string(k));
  }
  std::vector<char *> argv;
  for (std::string &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t peer = -1;
  if (posix_spawn(&peer, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("cannot start the echo peer");
    return;
  }
  counting_system sys(open_query_socket());
  auto info = std::make_unique<dialer_worker_info>();
  if (!set_up(sys, *info)) {
    state.SkipWithError("setting up the links failed");
  } else {
    sys.reset();
    constexpr int kCycles = 3;
    for (int i = 0; i < kCycles; ++i) {
      const auto [cpu, wall] = measure([&] { (void)dialer_cycle(sys, *info); });
      g_summary.all_cycle_cpu_ms += cpu / kCycles;
      g_summary.all_cycle_ms += wall / kCycles;
    }
    g_summary.all_cycle_ms += static_cast<double>(sys.paused_ms) / kCycles;
    info->track.hosts = {"198.51.100.1", "198.51.100.2"};
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
      // A pause of 1 ms with a round due: exactly one probe round over every live link.
      info->next_round_ms = 0;
      const auto [c, w] = measure([&] { dialer_track_pause(sys, *info, 1); });
      cpu += c;
      wall += w;
    }
    const auto n = static_cast<double>(state.iterations());
    g_summary.round_cpu_ms = cpu / n;
    g_summary.round_ms = wall / n;
    for (const track_link &t : info->tracked) {
      g_summary.answered += t.probed && t.last_ok ? 1 : 0;
    }
    state.counters["round_cpu_ms"] = g_summary.round_cpu_ms;
    state.counters["cpu_share_pct"] = 100.0 * g_summary.round_cpu_ms / 5000.0;
  }
  (void)kill(peer, SIGTERM);
  (void)waitpid(peer, nullptr, 0);
#endif
}
BENCHMARK(BM_TrackRound)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  std::string why;
  std::string scratch;
  const bool made = make_node(why, scratch);
  if (!made) {
    std::printf("dialer_cycle_bench skipped: %s\n", why.c_str());
  }
  // The scratch directory is a tmpfs seen by this process alone; only the empty directory below
  // it is left on the host.
  auto clean = [&scratch] {
    if (!scratch.empty() && chdir("/") == 0) {
      (void)umount(scratch.c_str());
      (void)rmdir(scratch.c_str());
    }
  };
  if (!made) {
    clean();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double share = 100.0 * g_summary.cpu_ms / g_summary.cycle_ms;
  std::printf("\nOne cycle, 128 units of which %u live, nothing changed:\n", kLive);
  std::printf("  %-34s %10s   %s\n", "figure", "measured", "goal");
  std::printf("  %-34s %10.0f   %u (1 \"ip route\" + %u queue-length reads)\n",
              "processes started per cycle", g_summary.processes, kLive + 1, kLive);
  std::printf("  %-34s %10.0f   0\n", "other processes per cycle", g_summary.other);
  std::printf("  %-34s %10.2f   -\n", "worker CPU per cycle (ms)", g_summary.cpu_ms);
  std::printf("  %-34s %10.0f   -\n", "cycle length incl. pauses (ms)", g_summary.cycle_ms);
  std::printf("  %-34s %9.3f%%   < 2%%\n", "worker CPU share of the cycle", share);
  if (g_summary.round_ms > 0) {
    const double cycle_share = 100.0 * g_summary.all_cycle_cpu_ms / g_summary.all_cycle_ms;
    const double round_share = 100.0 * g_summary.round_cpu_ms / 5000.0;
    std::printf("\nLink tracking, 128 live links, 2 hosts, a round every 5 s:\n");
    std::printf("  %-34s %10s   %s\n", "figure", "measured", "goal");
    std::printf("  %-34s %10.0f   128\n", "links answered", g_summary.answered);
    std::printf("  %-34s %10.2f   -\n", "worker CPU per round (ms)", g_summary.round_cpu_ms);
    std::printf("  %-34s %10.2f   < 2000 (timeout)\n", "round length (ms)", g_summary.round_ms);
    std::printf("  %-34s %9.3f%%   < 1%%\n", "tracking CPU share of one core", round_share);
    std::printf("  %-34s %9.3f%%   -\n", "cycle alone, 128 live (share)", cycle_share);
    std::printf("  %-34s %9.3f%%   -\n", "cycle and tracking (share)", cycle_share + round_share);
  }
  clean();
  return 0;
}
