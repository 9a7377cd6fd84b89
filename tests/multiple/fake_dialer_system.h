// A scripted system for driving the dialer's cycles without real time: links live in a table,
// the commands the dialer runs are recorded and the few that change what it later sees are acted
// out (queue length, default route, kill and pppd, cp of the table-name file).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dialer_system.h"

namespace kivo::multiple::test {

/// One interface ppp<unit> as the fake kernel has it.
struct fake_link {
  std::string ip;    ///< "" for no IPv4 address
  std::string peer;  ///< "" for none
  int qlen = 500;
  bool pointopoint = true;
};

class fake_dialer_system : public dialer_system {
 public:
  std::map<unsigned, fake_link> links;    ///< interfaces by PPP unit number
  std::map<unsigned, int> pppd_pids;      ///< running pppd by account number
  std::string ip_route_line = "default";  ///< first line of "ip route"
  uint64_t clock_ms = 1700000000000ULL;
  int next_pid = 5000;
  std::set<unsigned> silent;      ///< units whose probes go unanswered
  std::set<unsigned> unsendable;  ///< units whose probes cannot be sent (EPERM)
  double rtt_ms = 3;              ///< round trip of an answered probe; a round takes this long

  std::function<void(int round)> before_round;  ///< called before each probe round (from 0)

  int rounds = 0;                                ///< probe rounds made
  std::vector<std::vector<std::string>> probed;  ///< interfaces of each round

  std::vector<std::string> commands;  ///< every command line run or read, in order
  std::vector<std::string> logs;      ///< every log text, in order
  std::vector<uint64_t> log_times;    ///< clock_ms of each log text
  std::vector<unsigned> long_pauses;  ///< pauses of 1 s and more, in order
  uint64_t paused_ms = 0;             ///< all pauses added up
  int flushes = 0;

  /// Forgets what was recorded (commands, logs, pauses), keeping the state.
  void clear_records();

  void run(const std::string &command) override;
  std::string read_line(const std::string &command) override;
  int fetch(const std::string &name, link_info &rec) override;
  uint64_t now_ms() override { return clock_ms; }
  void pause_ms(unsigned ms) override;
  void probe(const std::vector<probe_target> &targets, const std::vector<std::string> &hosts,
             unsigned timeout_ms, std::vector<probe_answer> &answers) override;
  void log(const std::string &text) override {
    logs.push_back(text);
    log_times.push_back(clock_ms);
  }
  void log_flush() override { flushes++; }
};

}  // namespace kivo::multiple::test
