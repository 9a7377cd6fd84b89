// The dialer worker's state: the two link tables, the gateway groups of the current cycle and
// the marks and cache that the routing step keeps from cycle to cycle.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "dialer_link.h"

namespace kivo::multiple {

/// One link record per PPP unit, indexed by unit number.
using link_table = std::array<link_info, kDialerUnits>;

/// Links that share one peer address, in unit order. Members point into the cycle's current
/// table and are valid until the groups are cleared at the end of the cycle.
struct gateway_group {
  int count = 0;
  std::string gateway;
  std::vector<const link_info *> members;
};

/// Identity of the installed routing-table file when its text was cached.
struct file_stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const file_stamp &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

/// Link tracking as the command line chose it; off while hosts is empty.
struct track_config {
  std::vector<std::string> hosts;  ///< IPv4 addresses probed through every live link (up to 4)
  unsigned interval_s = 5;         ///< seconds between the starts of two probe rounds
  unsigned timeout_s = 2;          ///< seconds a round waits for an answer
  unsigned down = 3;               ///< failed rounds in a row that take a link out of the route
  unsigned up = 2;                 ///< answered rounds in a row that bring a down link back
  unsigned restart_s = 300;        ///< seconds down after which the link's pppd is restarted
  [[nodiscard]] bool enabled() const { return !hosts.empty(); }
};

/// What tracking knows of one PPP unit.
struct track_link {
  std::string name;  ///< interface name, address and peer when last seen
  std::string address;
  std::string peer;
  bool present = false;        ///< the interface existed at the last look
  bool down = false;           ///< out of the multipath route for want of answers
  unsigned fails = 0;          ///< failed rounds in a row
  unsigned answers = 0;        ///< answered rounds in a row
  bool probed = false;         ///< at least one round has probed the link
  bool last_ok = false;        ///< result of the last round that probed it
  double rtt_ms = -1;          ///< round-trip time of the last answer, -1 for none
  uint64_t changed_ms = 0;     ///< time of the last change of present or down
  uint64_t down_since_ms = 0;  ///< when the link was marked down
  uint64_t gone_since_ms = 0;  ///< when the interface went away, 0 while present
  bool tidied = false;         ///< the routes, rule and table line of a gone link were removed
  int probe_error = 0;         ///< errno of the last probe that could not be sent, 0 after one was
};

/// Everything one worker keeps across its cycles. Owned by the worker, single-threaded.
struct dialer_worker_info {
  link_table g_ok_array_info;    ///< known links: discovered, then the previous cycle's scan
  link_table g_scan_array_info;  ///< links found by this cycle's scan; cleared after each cycle
  bool first_cycle = true;
  bool rewrite = true;          ///< the routing-table file must be rewritten this cycle
  bool routes_changed = false;  ///< a per-link rule was created or the default route is missing
  std::string rt_tables_text;   ///< cached text of the installed file (at most 8192 bytes)
  file_stamp rt_tables_stamp;   ///< identity of the file rt_tables_text was read from
  std::vector<gateway_group> groups;  ///< gateway groups of this cycle, in creation order
  int grouped = 0;                    ///< number of links in the groups
  std::string rt_tables_path = "/etc/iproute2/rt_tables";  ///< iproute2's table-name file
  std::string local_rt_tables_path = "./rt_tables";        ///< where the new file is written
  track_config track;                                      ///< link tracking, off by default
  std::array<track_link, kDialerUnits> tracked{};          ///< tracking state by unit
  std::array<bool, kDialerUnits> held_out{};     ///< units kept out of the multipath default route
  bool all_down_logged = false;                  ///< "every link is down" was logged
  uint64_t next_round_ms = 0;                    ///< when the next probe round is due, 0 for now
  std::string state_path = "./link_state.json";  ///< the tracking state file
  uint64_t no_link_since_ms =
      0;  ///< when a cycle last found no link after one with a link; 0: a link
  uint64_t no_link_said_ms = 0;  ///< when the missing links were last reported; 0: not yet
};

}  // namespace kivo::multiple
