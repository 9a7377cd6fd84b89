#include "dialer_worker.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "dialer_route.h"
#include "dialer_track.h"

namespace kivo::multiple {

namespace {

/// How long the node may be without any PPPoE link before the dialer says so, and how often it
/// says so again afterwards.
constexpr uint64_t kNoLinkWarnMs = 60ULL * 1000;
constexpr uint64_t kNoLinkRepeatMs = 10ULL * 60 * 1000;

void print_usage(const char *program) {
  std::printf(
      "Usage: %s [options] \n\nOptions:\n  -h, --help           Print this help and exit\n  -v, "
      "--verbose <int>  Verbose level (0 to 2, default = 0)\n  -b, --debug     \t\tdebug molde\n  "
      "-c, --count          use count(default = 0)\n  -a, --account        PPPoE account file\n  "
      "example: ./kivo_multiple  -a ./account.txt \n",
      program);
}

std::string unit_name(unsigned k) { return dialer_format("ppp%u", k); }

/// The process id in the first line of ps's output; 0 for none or anything but a positive number.
int parse_pid(const std::string &line) {
  const long pid = std::strtol(line.c_str(), nullptr, 10);
  // The range is tested before the cast, and 0 stands for no process: kill -9 with 0 or a negative
  // number could reach far more than one process.
  return pid > 0 && pid <= 0x7fffffff ? static_cast<int>(pid) : 0;
}

/// A whole number of at least min (and at most max) into out; false for anything else.
bool parse_count(const char *text, unsigned min, unsigned max, unsigned &out) {
  char *end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < min || v > max) {
    return false;
  }
  out = static_cast<unsigned>(v);
  return true;
}

/// Takes one tracking option's value into opts; false (after saying why) when it is not valid.
bool track_option(int c, const char *value, dialer_options &opts) {
  track_config &t = opts.track;
  struct count_option {
    int c;
    const char *name;
    unsigned *field;
    unsigned max;
  };
  const count_option counts[] = {{'I', "--track_interval", &t.interval_s, 3600},
                                 {'W', "--track_timeout", &t.timeout_s, 3600},
                                 {'D', "--track_down", &t.down, 1000},
                                 {'U', "--track_up", &t.up, 1000},
                                 {'R', "--track_restart", &t.restart_s, 86400}};
  bool ok = false;
  const char *name = "--track";
  if (c == 'T') {
    ok = dialer_track_parse_hosts(value, t.hosts) == 0;
  }
  for (const count_option &o : counts) {
    if (o.c == c) {
      name = o.name;
      ok = parse_count(value, 1, o.max, *o.field);
    }
  }
  if (!ok) {
    (void)std::fprintf(stderr, "invalid value for %s: %s\n", name, value);
  }
  return ok;
}

}  // namespace

int dialer_parse_options(int argc, char **argv, dialer_options &opts) {
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"verbose", no_argument, nullptr, 'v'},
      {"debug", no_argument, nullptr, 'b'},
      {"account", required_argument, nullptr, 'A'},
      {"track", required_argument, nullptr, 'T'},
      {"track_interval", required_argument, nullptr, 'I'},
      {"track_timeout", required_argument, nullptr, 'W'},
      {"track_down", required_argument, nullptr, 'D'},
      {"track_up", required_argument, nullptr, 'U'},
      {"track_restart", required_argument, nullptr, 'R'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, "hvb", long_options, nullptr);
    if (c == -1) {
      // A round waits out its timeout whenever a link fails, holding up the cycle meanwhile:
      // half the interval at most keeps a cycle within twice its own length.
      if (opts.track.timeout_s * 2 > opts.track.interval_s) {
        (void)std::fprintf(stderr, "--track_timeout must not exceed half of --track_interval\n");
        print_usage(argv[0]);
        return 1;
      }
      return 0;
    }
    switch (c) {
      case 'v':
        std::printf("100\n");
        return 1;
      case 'b':
        opts.debug = true;
        break;
      case 'A':
        break;
      case 'T':
      case 'I':
      case 'W':
      case 'D':
      case 'U':
      case 'R':
        if (!track_option(c, optarg, opts)) {
          print_usage(argv[0]);
          return 1;
        }
        break;
      default:
        print_usage(argv[0]);
        return 1;
    }
  }
}

void dialer_discover(dialer_system &sys, dialer_worker_info &info) {
  // Later passes pick up links that came up or changed meanwhile. Units without an interface skip
  // the pause, so the pauses add up to at most 3 * 128 * 50 ms = 19.2 s.
  for (int pass = 0; pass < 3; ++pass) {
    for (unsigned k = 0; k < kDialerUnits; ++k) {
      link_info rec;
      if (sys.fetch(unit_name(k), rec) != 0) {
        continue;
      }
      link_info &known = info.g_ok_array_info[k];
      if (link_is_ppp(rec) && (rec.pppoe_ip != known.pppoe_ip || rec.gateway != known.gateway)) {
        rec.txqueuelen = link_queue_len(sys, rec.pppoe_name);
        known = rec;
        sys.log(dialer_format("g_ok_array_info[i].pppoe_name = %s", known.pppoe_name.c_str()));
        sys.log(dialer_format("g_ok_array_info[i].gateway = %s", known.gateway.c_str()));
        sys.log(dialer_format("g_ok_array_info[i].pppoe_ip = %s", known.pppoe_ip.c_str()));
        sys.log(dialer_format("g_ok_array_info[i].txqueuelen = %d", known.txqueuelen));
      }
      sys.pause_ms(50);
    }
  }
}

void dialer_scan(dialer_system &sys, dialer_worker_info &info) {
  for (unsigned k = 0; k < kDialerUnits; ++k) {
    link_info rec;
    if (sys.fetch(unit_name(k), rec) == 0 && link_is_ppp(rec)) {
      const link_info &known = info.g_ok_array_info[k];
      if (known.pppoe_name.empty() || known.pppoe_ip.empty()) {
        info.rewrite = true;
      }
      rec.txqueuelen = link_queue_len(sys, rec.pppoe_name);
      rec.restart_time = known.restart_time;
      info.g_scan_array_info[k] = rec;
    }
    dialer_track_pause(sys, info, 40);
  }
}

void dialer_restart_check(dialer_system &sys, dialer_worker_info &info) {
  // Unit 0 belongs to no account of the dialer and is never restarted.
  for (unsigned k = 1; k < kDialerUnits; ++k) {
    link_info &rec = info.g_ok_array_info[k];
    if (!link_is_ppp(rec)) {
      continue;
    }
    const bool lost = !link_has_address(rec.gateway) && !link_has_address(rec.pppoe_ip);
    if (!lost && !(info.track.enabled() && dialer_track_restart_due(info, k, sys.now_ms()))) {
      continue;
    }
    if (rec.restart_time != 0 && sys.now_ms() - rec.restart_time < kRestartHoldOffMs) {
      continue;
    }
    const unsigned account = k - 1;
    const int pid = parse_pid(sys.read_line(dialer_format(
        "ps aux | grep -w /etc/ppp/options.prfile%u | grep -v grep  | awk '{print $2}'", account)));
    sys.log(dialer_format("p_id = %d", pid));
    sys.log(dialer_format("/etc/ppp/options.prfile%u", account));
    if (pid == 0) {
      continue;
    }
    if (!lost) {
      sys.log(dialer_format("%s restarted: down for %u s", rec.pppoe_name.c_str(),
                            info.track.restart_s));
    }
    sys.run(dialer_format("kill -9 %d", pid));
    dialer_track_pause(sys, info, 1000);
    sys.run(dialer_format("ifconfig veth%u down", account));
    dialer_track_pause(sys, info, 1000);
    sys.run(dialer_format("ifconfig veth%u up", account));
    dialer_track_pause(sys, info, 1000);
    sys.run(dialer_format("pppd file /etc/ppp/options.prfile%u", account));
    rec.restart_time = sys.now_ms();
    return;
  }
}

namespace {

/// Reports a node without any PPPoE link: nothing for the first kNoLinkWarnMs, then one WARN
/// naming what the dialer looks for, then an INFO line every kNoLinkRepeatMs; an INFO line when a
/// link appears after the WARN.
void dialer_no_link_report(dialer_system &sys, dialer_worker_info &info,
                           const link_table &current) {
  const uint64_t now = sys.now_ms();
  for (const link_info &rec : current) {
    if (link_is_ppp(rec)) {
      if (info.no_link_said_ms != 0) {
        sys.log_as("INFO", dialer_format("PPPoE link %s found", rec.pppoe_name.c_str()));
      }
      info.no_link_since_ms = 0;
      info.no_link_said_ms = 0;
      return;
    }
  }
  if (info.no_link_since_ms == 0) {
    info.no_link_since_ms = now;
  }
  const uint64_t missing_ms = now - info.no_link_since_ms;
  if (missing_ms < kNoLinkWarnMs ||
      (info.no_link_said_ms != 0 && now - info.no_link_said_ms < kNoLinkRepeatMs)) {
    return;
  }
  sys.log_as(info.no_link_said_ms == 0 ? "WARN" : "INFO",
             dialer_format("no PPPoE link for %llu s: looking for interfaces ppp0...ppp%u, made "
                           "by pppd started with /etc/ppp/options.prfileN (N the account)",
                           static_cast<unsigned long long>(missing_ms / 1000), kDialerUnits - 1));
  info.no_link_said_ms = now;
}

}  // namespace

int dialer_cycle(dialer_system &sys, dialer_worker_info &info) {
  if (!info.first_cycle) {
    dialer_scan(sys, info);
  }
  const link_table &current = info.first_cycle ? info.g_ok_array_info : info.g_scan_array_info;
  dialer_no_link_report(sys, info, current);
  dialer_track_scan(sys, info, current);
  dialer_build_groups(info, current);
  if (dialer_route_links(sys, info) != 0) {
    return -1;
  }
  dialer_route_default(sys, info);
  sys.log("finish!!!!");
  sys.log_flush();
  dialer_restart_check(sys, info);
  dialer_track_pause(sys, info, 10000);
  info.groups.clear();
  info.grouped = 0;
  info.g_scan_array_info = link_table{};
  info.first_cycle = false;
  info.rewrite = false;
  info.routes_changed = false;
  return 0;
}

int dialer_worker(const dialer_options &opts) {
  if (!opts.debug) {
    unique_fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null) {
      return 1;
    }
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    if (dup2(null.get(), STDOUT_FILENO) < 0 || dup2(null.get(), STDERR_FILENO) < 0) {
      return 1;
    }
  }
  dialer_host_system sys(open_query_socket());
  sys.log_as("INFO", "Please wait ppp dev checking......");
  auto info = std::make_unique<dialer_worker_info>();
  info->track = opts.track;
  if (info->track.enabled()) {
    sys.log(dialer_format(
        "tracking links: %s every %u s, timeout %u s, down after %u, up after %u, "
        "restart after %u s",
        dialer_track_hosts(info->track.hosts).c_str(), info->track.interval_s,
        info->track.timeout_s, info->track.down, info->track.up, info->track.restart_s));
  }
  dialer_discover(sys, *info);
  while (dialer_cycle(sys, *info) == 0) {
  }
  return 0;
}

}  // namespace kivo::multiple
