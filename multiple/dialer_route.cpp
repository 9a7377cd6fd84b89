#include "dialer_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

namespace kivo::multiple {

namespace {

constexpr size_t kRtTablesCacheMax = 8192;
/// Most of the installed table-name file that a rewrite keeps.
constexpr size_t kRtTablesKeepMax = 1 << 20;
// Counts the hops taken from the groups; the opening hop of the command comes on top, so a route
// has at most 41.
constexpr int kMaxNexthops = 40;

constexpr const char *kRtTablesHeader =
    "# reserved values\n"
    "255\tlocal\n"
    "254\tmain\n"
    "253\tdefault\n"
    "0\tunspec\n"
    "# local\n"
    "#1\tinr.ruhep\n";

bool contains(const std::string &text, const char *what) {
  return text.find(what) != std::string::npos;
}

/// Calls io(bytes done so far) until total bytes are done or it returns 0 or less; the bytes
/// done.
template <class Io>
size_t transfer(size_t total, Io io) {
  size_t done = 0;
  while (done < total) {
    const ssize_t n = io(done);
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::optional<file_stamp> stamp_of(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return file_stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

/// Up to max bytes of the file at path; none when it cannot be opened.
std::optional<std::string> read_head(const std::string &path, size_t max) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::string text(max, '\0');
  text.resize(transfer(text.size(), [&](size_t done) {
    return read(fd.get(), text.data() + done, text.size() - done);
  }));
  return text;
}

/// Whether line is one of the dialer's own: a link's table number 10 x (k + 1) and its name pppk,
/// as write_rt_tables writes them.
bool is_link_line(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || !line.substr(blank + 1).starts_with("ppp")) {
    return false;
  }
  // The whole of each part a decimal number, the unit without a leading zero.
  const auto whole_number = [](std::string_view text, unsigned &value) {
    const char *end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && at == end;
  };
  const std::string_view unit = line.substr(blank + 4);
  unsigned number = 0;
  unsigned k = 0;
  return whole_number(line.substr(0, blank), number) && whole_number(unit, k) &&
         (unit.size() == 1 || unit[0] != '0') && k < kDialerUnits && number == 10 * (k + 1);
}

/// Keeps info.rt_tables_text equal to the installed file: read when empty, and read again when
/// the file was replaced, edited or removed since it was cached.
void refresh_rt_tables_cache(dialer_worker_info &info) {
  const auto stamp = stamp_of(info.rt_tables_path);
  if (!stamp || *stamp != info.rt_tables_stamp) {
    info.rt_tables_text.clear();
  }
  if (!info.rt_tables_text.empty() || !stamp) {
    return;
  }
  if (auto text = read_head(info.rt_tables_path, kRtTablesCacheMax)) {
    info.rt_tables_text = std::move(*text);
    info.rt_tables_stamp = *stamp;
  }
}

/// The table-name file for the links of current: every line of the installed file that is not
/// a link line of the dialer's (the distribution's and the operator's tables, comments), then a
/// line for each live link in unit order. Without an installed file, iproute2's reserved tables
/// come first.
std::string rt_tables_text(const dialer_worker_info &info, const link_table &current) {
  std::string text;
  if (const auto installed = read_head(info.rt_tables_path, kRtTablesKeepMax)) {
    std::string_view rest = *installed;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (!is_link_line(line)) {
        text.append(line).push_back('\n');
      }
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  } else {
    text = kRtTablesHeader;
  }
  for (unsigned k = 0; k < kDialerUnits; ++k) {
    if (link_is_ppp(current[k])) {
      text +=
          dialer_format("%d %s\n", static_cast<int>(10 * (k + 1)), current[k].pppoe_name.c_str());
    }
  }
  return text;
}

/// Writes the table-name file in the working directory and installs it. Nothing is written while
/// there is no link, nor when the installed file says what it would. -1 when it cannot be created.
int write_rt_tables(dialer_system &sys, dialer_worker_info &info, const link_table &current) {
  bool any_link = false;
  for (const link_info &rec : current) {
    any_link = any_link || link_is_ppp(rec);
  }
  if (!any_link) {
    return 0;
  }
  const std::string text = rt_tables_text(info, current);
  if (read_head(info.rt_tables_path, kRtTablesKeepMax + 1) == text) {
    return 0;
  }
  sys.log("creat file  rt_tables......");
  bool replaced = false;
  unique_fd fd = dialer_create_fresh(info.local_rt_tables_path.c_str(), replaced);
  if (replaced) {
    sys.log(dialer_replaced_note(info.local_rt_tables_path.c_str()));
  }
  if (!fd) {
    sys.log(dialer_format("could not open file %s!", "rt_tables"));
    return -1;
  }
  (void)transfer(text.size(), [&](size_t done) {
    return write(fd.get(), text.data() + done, text.size() - done);
  });
  fd.reset();
  info.rt_tables_text.clear();
  sys.run(
      dialer_format("cp %s  %s", info.local_rt_tables_path.c_str(), info.rt_tables_path.c_str()));
  return 0;
}

void create_link_rules(dialer_system &sys, dialer_worker_info &info, const link_info &link) {
  const char *name = link.pppoe_name.c_str();
  sys.log(dialer_format("create %s route rule!", name));
  info.routes_changed = true;
  sys.run(dialer_format("ip route flush table %s", name));
  sys.run(dialer_format("ip route add 0/0 dev %s table %s", name, name));
  // Selected by table and not by address, so no former address of the link has to be known here.
  sys.run(dialer_format("ip rule del table %s", name));
  sys.run(dialer_format("ip rule add from %s table %s", link.pppoe_ip.c_str(), name));
  // Doubles as the mark of a finished setup: dialer_route_links later takes a length of 1000 as
  // the sign that the link was done.
  sys.run(dialer_format("ip link set dev %s txqueuelen 1000", name));
}

bool is_routable(const link_info &link) {
  return link_is_ppp(link) && link_has_address(link.gateway);
}

}  // namespace

void dialer_build_groups(dialer_worker_info &info, const link_table &table) {
  info.groups.clear();
  info.grouped = 0;
  for (unsigned k = 0; k < kDialerUnits; ++k) {
    const link_info &rec = table[k];
    if (rec.pppoe_name.empty() || !link_has_address(rec.gateway) || info.held_out[k]) {
      continue;
    }
    gateway_group *group = nullptr;
    for (gateway_group &g : info.groups) {
      if (g.gateway == rec.gateway) {
        group = &g;
        break;
      }
    }
    if (group == nullptr) {
      group = &info.groups.emplace_back();
      group->gateway = rec.gateway;
    }
    group->members.push_back(&rec);
    group->count++;
    info.grouped++;
  }
}

int dialer_route_links(dialer_system &sys, dialer_worker_info &info) {
  const link_table &current = info.first_cycle ? info.g_ok_array_info : info.g_scan_array_info;
  if (!info.first_cycle && !info.rewrite) {
    refresh_rt_tables_cache(info);
    for (const link_info &rec : info.g_scan_array_info) {
      // An empty slot has an empty name, which is found in any text, so only named links can ask
      // for a rewrite.
      if (!contains(info.rt_tables_text, rec.pppoe_name.c_str())) {
        info.rewrite = true;
      }
    }
  }
  sys.log("Processing routing......");
  if (info.rewrite && write_rt_tables(sys, info, current) != 0) {
    return -1;
  }
  for (unsigned k = 0; k < kDialerUnits; ++k) {
    const link_info &known = info.g_ok_array_info[k];
    const link_info &scan = info.g_scan_array_info[k];
    if (info.first_cycle) {
      if (known.pppoe_name.empty() || known.pppoe_ip.empty()) {
        continue;
      }
    } else {
      // A known length other than 1000, such as 3, has the rules made again even when the address
      // is the same.
      const bool unchanged = known.txqueuelen == 1000 && known.pppoe_ip == scan.pppoe_ip;
      if (unchanged || scan.pppoe_name.empty() || scan.pppoe_ip.empty()) {
        continue;
      }
    }
    const link_info &link = info.first_cycle ? known : scan;
    if (!link_is_ppp(link) || !link_has_address(link.pppoe_ip)) {
      continue;
    }
    if (!info.first_cycle) {
      sys.log(dialer_format("%s : src ip = %s -------> %s!", known.pppoe_name.c_str(),
                            known.pppoe_ip.c_str(), scan.pppoe_ip.c_str()));
    }
    create_link_rules(sys, info, link);
  }
  if (!info.first_cycle) {
    // Must be a copy: the groups still point into the scan table and dialer_route_default reads
    // them next. A unit absent from the scan becomes an empty known slot and counts as new when it
    // returns.
    info.g_ok_array_info = info.g_scan_array_info;
  }
  return 0;
}

void dialer_route_default(dialer_system &sys, dialer_worker_info &info) {
  if (!contains(sys.read_line("ip route"), "default")) {
    info.routes_changed = true;
  }
  if (!info.first_cycle && !info.routes_changed) {
    return;
  }
  const link_table &known = info.g_ok_array_info;
  unsigned first = kDialerUnits;
  for (unsigned k = 0; k < kDialerUnits; ++k) {
    const link_info &rec = known[k];
    if (!rec.pppoe_name.empty() && !rec.pppoe_ip.empty() && !rec.gateway.empty() &&
        is_routable(rec) && !info.held_out[k]) {
      first = k;
      break;
    }
  }
  if (first == kDialerUnits) {
    return;
  }
  std::string command =
      dialer_format("ip route add default nexthop via 0.0.0.0 dev ppp%u weight 1 ", first);
  // Next hops go by member position across the groups, so links behind one peer are spread
  // between the links of the other peers instead of following each other.
  int added = 0;
  for (size_t pos = 0; pos < kDialerUnits && added < kMaxNexthops; ++pos) {
    for (const gateway_group &group : info.groups) {
      if (pos >= group.members.size() || added >= kMaxNexthops) {
        continue;
      }
      const link_info &member = *group.members[pos];
      if (is_routable(member)) {
        command += dialer_format("nexthop via %s dev %s weight 1 ", member.gateway.c_str(),
                                 member.pppoe_name.c_str());
        added++;
      }
    }
    if (added >= info.grouped) {
      break;
    }
  }
  sys.log("set default gateway......\n");
  sys.run("ip route del default");
  sys.log(dialer_format("set gateway info : %s", command.c_str()));
  sys.run(command);
  sys.run("ip route flush cache");
}

void dialer_route_rebuild(dialer_system &sys, dialer_worker_info &info) {
  // The cycle's own groups and mark are kept: this may run in the middle of a cycle.
  std::vector<gateway_group> cycle_groups = std::move(info.groups);
  const int cycle_grouped = info.grouped;
  const bool cycle_changed = info.routes_changed;
  dialer_build_groups(info, info.g_ok_array_info);
  info.routes_changed = true;
  dialer_route_default(sys, info);
  info.groups = std::move(cycle_groups);
  info.grouped = cycle_grouped;
  info.routes_changed = cycle_changed;
}

}  // namespace kivo::multiple
