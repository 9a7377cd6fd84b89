// The dialer worker's state: the two link tables, the gateway groups of the current cycle and
// the marks and cache that the routing step keeps from cycle to cycle.
#pragma once

#include <sys/types.h>

#include <array>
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
};

}  // namespace kivo::multiple
