#include "fake_dialer_system.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace kivo::multiple::test {

namespace {

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.rfind(prefix, 0) == 0;
}

/// Unit number of "ppp<k>" at the start of text, or -1.
int unit_of(const std::string &text) {
  if (!starts_with(text, "ppp")) {
    return -1;
  }
  char *end = nullptr;
  const long k = std::strtol(text.c_str() + 3, &end, 10);
  // Text after the digits is ignored: "ppp3 txqueuelen" gives 3, and "ppp" or "pppx" gives -1.
  return end == text.c_str() + 3 ? -1 : static_cast<int>(k);
}

}  // namespace

void fake_dialer_system::clear_records() {
  commands.clear();
  logs.clear();
  log_times.clear();
  long_pauses.clear();
  paused_ms = 0;
  flushes = 0;
}

void fake_dialer_system::run(const std::string &command) {
  commands.push_back(command);
  const std::string txq = "ip link set dev ";
  if (starts_with(command, txq)) {
    const int k = unit_of(command.substr(txq.size()));
    // Checked before indexing, since operator[] would create the missing link.
    if (k >= 0 && links.count(static_cast<unsigned>(k)) != 0) {
      links[static_cast<unsigned>(k)].qlen = 1000;
    }
  } else if (command == "ip route del default") {
    ip_route_line = "10.0.0.1 dev ppp1 proto kernel scope link";
  } else if (starts_with(command, "ip route add default")) {
    ip_route_line = "default";
  } else if (starts_with(command, "kill -9 ")) {
    const int pid = std::atoi(command.c_str() + 8);
    std::erase_if(pppd_pids, [pid](const auto &kv) { return kv.second == pid; });
  } else if (starts_with(command, "pppd file /etc/ppp/options.prfile")) {
    // The prefix is 33 characters long, so "options.prfile2" gives account 2. A second start for
    // an account replaces its pid.
    const auto account = static_cast<unsigned>(std::atoi(command.c_str() + 33));
    pppd_pids[account] = next_pid++;
  } else if (starts_with(command, "cp ")) {
    // Source and destination must be separated by two blanks. A failed copy is ignored and shows
    // only by the file not changing.
    const auto gap = command.find("  ");
    std::error_code ec;
    std::filesystem::copy_file(command.substr(3, gap - 3), command.substr(gap + 2),
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
}

std::string fake_dialer_system::read_line(const std::string &command) {
  commands.push_back(command);
  const std::string show = "ip link show | grep ";
  const std::string ps = "ps aux | grep -w /etc/ppp/options.prfile";
  if (command == "ip route") {
    return ip_route_line;
  }
  if (starts_with(command, show)) {
    const int k = unit_of(command.substr(show.size()));
    const auto it = links.find(static_cast<unsigned>(k));
    // A name without a unit has k = -1, which the cast turns into a huge key, so k is tested too.
    if (k < 0 || it == links.end()) {
      return "";
    }
    return std::to_string(k + 2) + ": ppp" + std::to_string(k) +
           ": <POINTOPOINT,MULTICAST,NOARP,UP> mtu 1492 qdisc fq_codel state UNKNOWN mode "
           "DEFAULT group default qlen " +
           std::to_string(it->second.qlen);
  }
  if (starts_with(command, ps)) {
    const auto account = static_cast<unsigned>(std::atoi(command.c_str() + ps.size()));
    const auto it = pppd_pids.find(account);
    return it == pppd_pids.end() ? "" : std::to_string(it->second);
  }
  return "";
}

// Three outcomes: -1 for an unknown interface, 0 with an empty record for one that is not
// point-to-point, and 0 with a filled record otherwise.
int fake_dialer_system::fetch(const std::string &name, link_info &rec) {
  rec = link_info{};
  const int k = unit_of(name);
  const auto it = links.find(static_cast<unsigned>(k));
  if (k < 0 || it == links.end()) {
    return -1;
  }
  if (!it->second.pointopoint) {
    return 0;
  }
  rec.pppoe_name = name;
  rec.pppoe_ip = it->second.ip.empty() ? kNoAddress : it->second.ip;
  // The peer counts only if the link has an address of its own.
  rec.gateway = it->second.ip.empty() || it->second.peer.empty() ? kNoAddress : it->second.peer;
  return 0;
}

void fake_dialer_system::pause_ms(unsigned ms) {
  clock_ms += ms;
  paused_ms += ms;
  if (ms >= 1000) {
    long_pauses.push_back(ms);
  }
}

void fake_dialer_system::probe(const std::vector<probe_target> &targets,
                               const std::vector<std::string> &hosts, unsigned timeout_ms,
                               std::vector<probe_answer> &answers) {
  if (before_round) {
    before_round(rounds);
  }
  rounds++;
  probed.emplace_back();
  answers.clear();
  bool waited = hosts.empty();
  for (const probe_target &t : targets) {
    probed.back().push_back(t.name);
    const bool ok = !hosts.empty() && silent.count(static_cast<unsigned>(unit_of(t.name))) == 0;
    const bool unsendable_here = unsendable.count(static_cast<unsigned>(unit_of(t.name))) != 0;
    answers.push_back({ok && !unsendable_here, ok && !unsendable_here ? rtt_ms : -1,
                       unsendable_here ? EPERM : 0});
    waited = waited || !ok;
  }
  // A round lasts until its last answer, or its whole timeout when one is missing.
  clock_ms += waited ? timeout_ms : static_cast<uint64_t>(rtt_ms);
}

}  // namespace kivo::multiple::test
