/*
 * Runs the worker process: it discovers the PPP links once, then repeats a cycle until a new
 * table-name file cannot be created. A cycle scans the units (the first uses the discovered table
 * instead), groups and routes the links, restarts at most one link without addresses and pauses.
 * The state travels in dialer_worker_info: the scan fills one table, the routing step makes it the
 * known one, and the restart check works on that.
 */
#include "dialer_worker.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "dialer_route.h"

namespace kivo::multiple {

namespace {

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

}  // namespace

int dialer_parse_options(int argc, char **argv, dialer_options &opts) {
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"verbose", no_argument, nullptr, 'v'},
      {"debug", no_argument, nullptr, 'b'},
      {"account", required_argument, nullptr, 'A'},
      {nullptr, 0, nullptr, 0},
  };
  // 0 makes glibc's getopt start over, so a second call parses its arguments from the beginning.
  optind = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, "hvb", long_options, nullptr);
    if (c == -1) {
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
      // The routing step replaces the known table by this one, so the time must move along or the
      // restart hold-off would be forgotten.
      rec.restart_time = known.restart_time;
      info.g_scan_array_info[k] = rec;
    }
    sys.pause_ms(40);
  }
}

void dialer_restart_check(dialer_system &sys, dialer_worker_info &info) {
  // Unit 0 belongs to no account of the dialer and is never restarted.
  for (unsigned k = 1; k < kDialerUnits; ++k) {
    link_info &rec = info.g_ok_array_info[k];
    if (!link_is_ppp(rec) || link_has_address(rec.gateway) || link_has_address(rec.pppoe_ip)) {
      continue;
    }
    if (rec.restart_time != 0 && sys.now_ms() - rec.restart_time < kRestartHoldOffMs) {
      continue;
    }
    // Accounts count from 0 and restartable units from 1: ppp1 goes with options.prfile0 and
    // veth0.
    const unsigned account = k - 1;
    // grep -w keeps prfile1 from matching prfile10, and grep -v grep drops the search itself.
    const int pid = parse_pid(sys.read_line(dialer_format(
        "ps aux | grep -w /etc/ppp/options.prfile%u | grep -v grep  | awk '{print $2}'", account)));
    sys.log(dialer_format("p_id = %d", pid));
    sys.log(dialer_format("/etc/ppp/options.prfile%u", account));
    if (pid == 0) {
      continue;
    }
    sys.run(dialer_format("kill -9 %d", pid));
    sys.pause_ms(1000);
    sys.run(dialer_format("ifconfig veth%u down", account));
    sys.pause_ms(1000);
    sys.run(dialer_format("ifconfig veth%u up", account));
    sys.pause_ms(1000);
    sys.run(dialer_format("pppd file /etc/ppp/options.prfile%u", account));
    // The time noted holds this unit back in the next cycles, which gives another dead link its
    // turn after the single restart of this call.
    rec.restart_time = sys.now_ms();
    return;
  }
}

int dialer_cycle(dialer_system &sys, dialer_worker_info &info) {
  if (!info.first_cycle) {
    dialer_scan(sys, info);
  }
  dialer_build_groups(info, info.first_cycle ? info.g_ok_array_info : info.g_scan_array_info);
  if (dialer_route_links(sys, info) != 0) {
    return -1;
  }
  dialer_route_default(sys, info);
  sys.log("finish!!!!");
  sys.log_flush();
  dialer_restart_check(sys, info);
  sys.pause_ms(10000);
  // Cleared before the scan table is blanked, since the members may point to its records.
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
    // The flushes come first, or text still buffered would end in /dev/null. The copies made by
    // dup2 lack close-on-exec, so shell commands inherit them.
    if (dup2(null.get(), STDOUT_FILENO) < 0 || dup2(null.get(), STDERR_FILENO) < 0) {
      return 1;
    }
  }
  dialer_host_system sys(open_query_socket());
  sys.log("Please wait ppp dev checking......");
  auto info = std::make_unique<dialer_worker_info>();
  dialer_discover(sys, *info);
  // The supervisor answers the end of this loop with a new worker, which discovers the links
  // again.
  while (dialer_cycle(sys, *info) == 0) {
  }
  return 0;
}

}  // namespace kivo::multiple
