// Test driver for the dialer's interface inspection: "dialer_probe fetch NAME" prints what
// link_fetch makes of the interface, "dialer_probe qlen NAME" what link_queue_len reads.
// "dialer_probe track HOSTS INTERVAL TIMEOUT DOWN UP NAME..." tracks the named links as the worker
// does between its cycles, with debug.log and link_state.json in the working directory, until
// killed.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "dialer_link.h"
#include "dialer_system.h"
#include "dialer_track.h"

int main(int argc, char **argv) {
  using namespace kivo::multiple;
  if (argc >= 8 && std::string(argv[1]) == "track") {
    dialer_host_system sys(open_query_socket());
    dialer_log_open("debug.log");
    auto info = std::make_unique<dialer_worker_info>();
    info->first_cycle = false;
    track_config &t = info->track;
    if (dialer_track_parse_hosts(argv[2], t.hosts) != 0) {
      return 2;
    }
    t.interval_s = static_cast<unsigned>(std::atoi(argv[3]));
    t.timeout_s = static_cast<unsigned>(std::atoi(argv[4]));
    t.down = static_cast<unsigned>(std::atoi(argv[5]));
    t.up = static_cast<unsigned>(std::atoi(argv[6]));
    for (int i = 7; i < argc; ++i) {
      const unsigned k = static_cast<unsigned>(std::atoi(argv[i] + 3));
      if (k >= kDialerUnits || sys.fetch(argv[i], info->g_ok_array_info[k]) != 0) {
        return 2;
      }
    }
    dialer_track_scan(sys, *info, info->g_ok_array_info);
    for (;;) {
      dialer_track_pause(sys, *info, 1000);
    }
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s fetch|qlen NAME\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  dialer_host_system sys(open_query_socket());
  if (what == "fetch") {
    link_info rec;
    const int rc = sys.fetch(argv[2], rec);
    std::printf("rc=%d name=%s ip=%s gw=%s\n", rc, rec.pppoe_name.c_str(), rec.pppoe_ip.c_str(),
                rec.gateway.c_str());
    return 0;
  }
  if (what == "qlen") {
    std::printf("qlen=%d\n", static_cast<int>(link_queue_len(sys, argv[2])));
    return 0;
  }
  return 2;
}
