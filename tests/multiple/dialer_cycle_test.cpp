// The dialer's cycles driven by a scripted system and clock: each test is a table of cycles with
// the exact commands the worker must run in each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "dialer_route.h"
#include "dialer_worker.h"
#include "fake_dialer_system.h"
#include "test_support.h"

namespace kivo::multiple::test {
namespace {

using strings = std::vector<std::string>;

// Start of each table file the worker writes. Link lines follow it, numbered (unit + 1) * 10, so
// ppp0 gets 10 and ppp5 gets 60.
const std::string kHeader =
    "# reserved values\n255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n# local\n#1\tinr.ruhep\n";

strings cat(std::initializer_list<strings> parts) {
  strings out;
  for (const strings &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The colon after the unit keeps ppp1 from matching ppp10.
strings qlen_reads(std::initializer_list<unsigned> units) {
  strings out;
  for (unsigned k : units) {
    out.push_back("ip link show | grep ppp" + std::to_string(k) + ":");
  }
  return out;
}

// Commands that set up one link, in the order the worker must run them. The old table and rule go
// before the new ones are added, so a repeat does not pile up duplicates. The queue length of 1000
// also marks a finished link: once it is on record and the address is unchanged, later cycles
// leave the link alone.
strings rules(const std::string &name, const std::string &ip) {
  return {"ip route flush table " + name, "ip route add 0/0 dev " + name + " table " + name,
          "ip rule del table " + name, "ip rule add from " + ip + " table " + name,
          "ip link set dev " + name + " txqueuelen 1000"};
}

// The account is the unit minus one: the daemon behind ppp3 uses options.prfile2.
std::string ps(unsigned account) {
  return "ps aux | grep -w /etc/ppp/options.prfile" + std::to_string(account) +
         " | grep -v grep  | awk '{print $2}'";
}

// Restart of one dead link. pid is the answer to the ps command; the new pppd gets another, so a
// second restart of the same account has to name that one.
strings restart(unsigned account, int pid) {
  const std::string a = std::to_string(account);
  return {ps(account), "kill -9 " + std::to_string(pid), "ifconfig veth" + a + " down",
          "ifconfig veth" + a + " up", "pppd file /etc/ppp/options.prfile" + a};
}

/// The multipath command: the leading hop over ppp<first>, then the (gateway, name) hops.
std::string default_command(unsigned first,
                            const std::vector<std::pair<std::string, std::string>> &hops) {
  // This hop has no gateway. The tests list the same link again in hops with its gateway, so it
  // takes two of the nexthops.
  std::string cmd =
      "ip route add default nexthop via 0.0.0.0 dev ppp" + std::to_string(first) + " weight 1 ";
  for (const auto &[gw, name] : hops) {
    cmd += "nexthop via " + gw + " dev " + name + " weight 1 ";
  }
  return cmd;
}

strings default_route(const std::string &command) {
  return {"ip route del default", command, "ip route flush cache"};
}

strings default_logs(const std::string &command) {
  return {"set default gateway......\n", "set gateway info : " + command};
}

/// One cycle of a table: what changes before it, then what the cycle must run and log.
struct cycle {
  std::function<void()> before;
  strings commands;
  // nullopt leaves the logs unchecked; an empty list would demand that there are none.
  std::optional<strings> logs;
};

// Fixture that runs the worker's cycles against a fake system, while the table files are real ones
// in a temporary directory. The usual order is to add links, discover, then play a table of
// cycles; sys and info carry their state from one cycle to the next, so the steps of a table
// depend on those before them.
class DialerCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    info->rt_tables_path = dir / "rt_tables.installed";
    info->local_rt_tables_path = dir / "rt_tables";
    kivo::test::write_file(info->rt_tables_path, kHeader + "100 vendor\n");
  }

  // The default length of 500 is recorded as 0 at discovery, so such a link is set up in the first
  // cycle and again in the second.
  void up(unsigned k, const std::string &ip, const std::string &peer, int qlen = 500) {
    sys.links[k] = fake_link{ip, peer, qlen, true};
  }
  void dead(unsigned k) { sys.links[k] = fake_link{"", "", 3, true}; }

  std::string cp() const {
    return "cp " + info->local_rt_tables_path + "  " + info->rt_tables_path;
  }
  std::string installed() const { return kivo::test::read_file(info->rt_tables_path); }

  void discover() {
    dialer_discover(sys, *info);
    sys.clear_records();
  }

  // The change runs ahead of clear_records, so nothing it does shows up among the cycle's
  // commands. The records stay until the next cycle, which is why checks made after run_cycles see
  // the last cycle alone.
  void run_cycles(const std::vector<cycle> &cycles) {
    for (size_t i = 0; i < cycles.size(); ++i) {
      SCOPED_TRACE("cycle " + std::to_string(i + 1));
      if (cycles[i].before) {
        cycles[i].before();
      }
      sys.clear_records();
      ASSERT_EQ(dialer_cycle(sys, *info), 0);
      EXPECT_EQ(sys.commands, cycles[i].commands);
      if (cycles[i].logs) {
        EXPECT_EQ(sys.logs, *cycles[i].logs);
      }
      EXPECT_EQ(sys.flushes, 1);
    }
  }

  /// Commands of the first cycle when ppp1 (100.64.0.5 peer 10.0.0.1) is the only live link,
  /// followed by after.
  strings first_ppp1(const strings &after = {}) const {
    return cat({{cp()}, rules("ppp1", "100.64.0.5"), {"ip route"}, default_route(def_ppp1), after});
  }
  /// Commands of the second cycle then: the scan's queue reads of units, ppp1 set up once more,
  /// followed by after.
  strings second_ppp1(std::initializer_list<unsigned> units, const strings &after = {}) const {
    return cat({qlen_reads(units),
                rules("ppp1", "100.64.0.5"),
                {"ip route"},
                default_route(def_ppp1),
                after});
  }

  /// Three cycles over one live link ppp1, after which nothing changes any more.
  std::vector<cycle> settle_ppp1() {
    // ppp1 is set up twice because the second cycle still judges by the queue length recorded at
    // discovery. The third finds 1000 on record and runs only the two reads, so a test can append
    // its own change to a quiet state.
    return {{nullptr, first_ppp1(), std::nullopt},
            {nullptr, second_ppp1({1}), std::nullopt},
            {nullptr, cat({qlen_reads({1}), {"ip route"}}),
             strings{"Processing routing......", "finish!!!!"}}};
  }

  const std::string def_ppp1 = default_command(1, {{"10.0.0.1", "ppp1"}});

  kivo::test::TempDir dir;
  fake_dialer_system sys;
  std::unique_ptr<dialer_worker_info> info = std::make_unique<dialer_worker_info>();
};

TEST_F(DialerCycle, DiscoveryMeasuresEachLinkOnce) {
  up(1, "100.64.0.5", "10.0.0.1");
  up(2, "100.64.0.9", "10.0.0.1", 1000);
  dead(3);
  sys.links[4] = fake_link{"192.168.7.2", "", 1000, false};  // broadcast: never a link
  dialer_discover(sys, *info);
  // Each link is measured once although discovery makes three passes. Unit 4 is not measured, yet
  // its pauses count below because it exists.
  EXPECT_EQ(sys.commands, qlen_reads({1, 2, 3}));
  EXPECT_EQ(
      sys.logs,
      (strings{"g_ok_array_info[i].pppoe_name = ppp1", "g_ok_array_info[i].gateway = 10.0.0.1",
               "g_ok_array_info[i].pppoe_ip = 100.64.0.5", "g_ok_array_info[i].txqueuelen = 0",
               "g_ok_array_info[i].pppoe_name = ppp2", "g_ok_array_info[i].gateway = 10.0.0.1",
               "g_ok_array_info[i].pppoe_ip = 100.64.0.9", "g_ok_array_info[i].txqueuelen = 1000",
               "g_ok_array_info[i].pppoe_name = ppp3", "g_ok_array_info[i].gateway = [NONE SET]",
               "g_ok_array_info[i].pppoe_ip = [NONE SET]", "g_ok_array_info[i].txqueuelen = 3"}));
  // 50 ms after each existing unit, three passes.
  EXPECT_EQ(sys.paused_ms, 4U * 3U * 50U);
  EXPECT_TRUE(info->g_ok_array_info[4].pppoe_name.empty());
  EXPECT_EQ(info->g_ok_array_info[3].pppoe_ip, "[NONE SET]");
}

TEST_F(DialerCycle, ThreeLinksFirstCycleThenRulesOnceMoreThenNothing) {
  up(1, "100.64.0.5", "10.0.0.1");
  up(2, "100.64.0.9", "10.0.0.1");
  up(3, "100.64.1.2", "10.0.0.2", 3);
  discover();
  // Links behind 10.0.0.1 (ppp1, ppp2) are interleaved with the one behind 10.0.0.2 (ppp3).
  const std::string def =
      default_command(1, {{"10.0.0.1", "ppp1"}, {"10.0.0.2", "ppp3"}, {"10.0.0.1", "ppp2"}});
  const strings all_rules =
      cat({rules("ppp1", "100.64.0.5"), rules("ppp2", "100.64.0.9"), rules("ppp3", "100.64.1.2")});
  run_cycles({
      {nullptr, cat({{cp()}, all_rules, {"ip route"}, default_route(def)}),
       cat({{"Processing routing......", "creat file  rt_tables......", "create ppp1 route rule!",
             "create ppp2 route rule!", "create ppp3 route rule!"},
            default_logs(def),
            {"finish!!!!"}})},
      // The queue lengths seen at discovery were not 1000 yet, so every link is set up again.
      {nullptr, cat({qlen_reads({1, 2, 3}), all_rules, {"ip route"}, default_route(def)}),
       cat({{"Processing routing......", "ppp1 : src ip = 100.64.0.5 -------> 100.64.0.5!",
             "create ppp1 route rule!", "ppp2 : src ip = 100.64.0.9 -------> 100.64.0.9!",
             "create ppp2 route rule!", "ppp3 : src ip = 100.64.1.2 -------> 100.64.1.2!",
             "create ppp3 route rule!"},
            default_logs(def),
            {"finish!!!!"}})},
      {nullptr, cat({qlen_reads({1, 2, 3}), {"ip route"}}),
       strings{"Processing routing......", "finish!!!!"}},
      {nullptr, cat({qlen_reads({1, 2, 3}), {"ip route"}}),
       strings{"Processing routing......", "finish!!!!"}},
  });
  EXPECT_EQ(installed(), kHeader + "100 vendor\n20 ppp1\n30 ppp2\n40 ppp3\n");
  // A later cycle: 128 scan pauses of 40 ms and the closing 10 s.
  EXPECT_EQ(sys.paused_ms, 128U * 40U + 10000U);
  EXPECT_EQ(sys.long_pauses, std::vector<unsigned>{10000});
}

// Without a link the table-name file stays as the distribution and the operator left it.
TEST_F(DialerCycle, NoLinksLeaveTheTableFileAsItIs) {
  sys.ip_route_line = "";
  discover();
  run_cycles({
      {nullptr, {"ip route"}, strings{"Processing routing......", "finish!!!!"}},
      {nullptr, {"ip route"}, strings{"Processing routing......", "finish!!!!"}},
      {nullptr, {"ip route"}, strings{"Processing routing......", "finish!!!!"}},
  });
  EXPECT_EQ(installed(), kHeader + "100 vendor\n");
}

// A rewrite keeps every line that is not one of the dialer's link lines, wherever it stands, and
// replaces the link lines by those of the live links.
TEST_F(DialerCycle, RewriteKeepsCommentsAndOtherTablesAndReplacesOnlyLinkLines) {
  const std::string operators =
      "#\n# reserved values\n#\n255\tlocal\n254\tmain\n# local\n"
      "30 ppp2\n"           // a link line of an earlier run: replaced
      "100 vendor\n"        // another table
      "31 ppp2\n"           // not a link line: the number is not ppp2's
      "200\tppp7-backup\n"  // nor this one
      "  # an operator's note\n"
      "no newline at the end";
  kivo::test::write_file(info->rt_tables_path, operators);
  up(1, "100.64.0.5", "10.0.0.1");
  discover();
  ASSERT_EQ(dialer_cycle(sys, *info), 0);
  EXPECT_EQ(installed(),
            "#\n# reserved values\n#\n255\tlocal\n254\tmain\n# local\n100 vendor\n"
            "31 ppp2\n200\tppp7-backup\n  # an operator's note\n"
            "no newline at the end\n20 ppp1\n");
  // Already as it should be: the next rewrite writes nothing.
  info->rewrite = true;
  sys.clear_records();
  ASSERT_EQ(dialer_cycle(sys, *info), 0);
  EXPECT_EQ(std::count(sys.commands.begin(), sys.commands.end(), cp()), 0);
}

// A system that keeps the level labels of the lines it logs.
struct leveled_system : fake_dialer_system {
  strings leveled;
  void log_as(const char *level, const std::string &text) override {
    leveled.push_back(std::string(level) + ": " + text);
    log(text);
  }
};

// With no link for a minute the dialer says once, as a warning, what it looks for; later only at
// INFO, every ten minutes, and when a link comes.
TEST(DialerNoLink, OneWarningNamingWhatItLooksForThenInfo) {
  leveled_system sys;
  auto info = std::make_unique<dialer_worker_info>();
  kivo::test::TempDir dir;
  info->rt_tables_path = dir / "rt_tables.installed";
  info->local_rt_tables_path = dir / "rt_tables";
  sys.ip_route_line = "";
  dialer_discover(sys, *info);
  const std::string what =
      "looking for interfaces ppp0...ppp127, made by pppd started with "
      "/etc/ppp/options.prfileN (N the account)";
  while (sys.clock_ms < 1700000000000ULL + 25 * 60 * 1000) {
    ASSERT_EQ(dialer_cycle(sys, *info), 0);
  }
  ASSERT_EQ(sys.leveled.size(), 3U);
  EXPECT_THAT(sys.leveled[0], ::testing::MatchesRegex("WARN: no PPPoE link for 6[0-9] s: .*"));
  EXPECT_THAT(sys.leveled[0], ::testing::EndsWith(what));
  EXPECT_THAT(sys.leveled[1], ::testing::StartsWith("INFO: no PPPoE link for 6"));
  EXPECT_THAT(sys.leveled[2], ::testing::StartsWith("INFO: no PPPoE link for 12"));
  EXPECT_FALSE(std::filesystem::exists(info->rt_tables_path)) << "no link: nothing written";
  sys.links[1] = fake_link{"100.64.0.5", "10.0.0.1", 500, true};
  ASSERT_EQ(dialer_cycle(sys, *info), 0);
  EXPECT_EQ(sys.leveled.back(), "INFO: PPPoE link ppp1 found");
}

TEST_F(DialerCycle, DeadLinkIsRestartedThenHeldOffForTenMinutes) {
  up(1, "100.64.0.5", "10.0.0.1");
  dead(3);
  sys.pppd_pids[2] = 4242;
  discover();
  const std::string &def = def_ppp1;
  const uint64_t start = sys.clock_ms;
  // Gives a step that sets the clock so that elapsed has passed since the restart when the check
  // is made. The inner lambda reads restart_time when the cycle starts, not when the table is
  // built, and takes off 128 * 40 = 5120 ms because the scan will add them.
  auto at_check = [this](uint64_t elapsed) {
    // The restart check comes after the 128 scan pauses of a later cycle.
    return [this, elapsed] {
      sys.clock_ms = info->g_ok_array_info[3].restart_time + elapsed - 128U * 40U;
    };
  };
  run_cycles({
      {nullptr, first_ppp1(restart(2, 4242)),
       cat({{"Processing routing......", "creat file  rt_tables......", "create ppp1 route rule!"},
            default_logs(def),
            {"finish!!!!", "p_id = 4242", "/etc/ppp/options.prfile2"}})},
  });
  EXPECT_EQ(sys.long_pauses, (std::vector<unsigned>{1000, 1000, 1000, 10000}));
  // The time is taken after the restart's three pauses of 1 s. The first cycle has no scan pauses,
  // or 5120 ms more would show here.
  EXPECT_EQ(info->g_ok_array_info[3].restart_time, start + 3000);
  EXPECT_EQ(sys.pppd_pids.at(2), 5000);
  run_cycles({
      {nullptr, second_ppp1({1, 3}), std::nullopt},
      {at_check(599999), cat({qlen_reads({1, 3}), {"ip route"}}),
       strings{"Processing routing......", "finish!!!!"}},
      {at_check(600000), cat({qlen_reads({1, 3}), {"ip route"}, restart(2, 5000)}),
       strings{"Processing routing......", "finish!!!!", "p_id = 5000",
               "/etc/ppp/options.prfile2"}},
      {nullptr, cat({qlen_reads({1, 3}), {"ip route"}}), std::nullopt},
  });
}

TEST_F(DialerCycle, TwoDeadLinksAreRestartedInTwoCyclesLowerUnitFirst) {
  up(1, "100.64.0.5", "10.0.0.1");
  dead(2);
  dead(5);
  sys.pppd_pids[1] = 4001;
  sys.pppd_pids[4] = 4004;
  discover();
  run_cycles({
      {nullptr, first_ppp1(restart(1, 4001)), std::nullopt},
      {nullptr, second_ppp1({1, 2, 5}, restart(4, 4004)), std::nullopt},
      {nullptr, cat({qlen_reads({1, 2, 5}), {"ip route"}}), std::nullopt},
  });
  EXPECT_EQ(installed(), kHeader + "100 vendor\n20 ppp1\n30 ppp2\n60 ppp5\n");
}

TEST_F(DialerCycle, Ppp0WithoutAddressesIsNeverRestarted) {
  dead(0);
  up(1, "100.64.0.5", "10.0.0.1");
  discover();
  run_cycles({
      {nullptr, first_ppp1(), std::nullopt},
      {nullptr, second_ppp1({0, 1}), std::nullopt},
      {nullptr, cat({qlen_reads({0, 1}), {"ip route"}}), std::nullopt},
  });
  EXPECT_EQ(installed(), kHeader + "100 vendor\n10 ppp0\n20 ppp1\n");
}

// A ps answer of 0 means no daemon: nothing is killed or started, and the worker goes on to the
// next dead link in the same cycle. No hold-off begins either, so ppp2 is looked up again in the
// second cycle while ppp4 waits.
TEST_F(DialerCycle, DeadLinkWithoutPppdIsLoggedAndTheNextOneRestarted) {
  dead(2);
  dead(4);
  sys.pppd_pids[3] = 4003;
  discover();
  run_cycles({
      // No live link: the default route is left as it is.
      {nullptr, cat({{cp(), "ip route", ps(1)}, restart(3, 4003)}),
       strings{"Processing routing......", "creat file  rt_tables......", "finish!!!!", "p_id = 0",
               "/etc/ppp/options.prfile1", "p_id = 4003", "/etc/ppp/options.prfile3"}},
      {nullptr, cat({qlen_reads({2, 4}), {"ip route", ps(1)}}),
       strings{"Processing routing......", "finish!!!!", "p_id = 0", "/etc/ppp/options.prfile1"}},
  });
  EXPECT_EQ(sys.pppd_pids.count(1), 0U);
}

TEST_F(DialerCycle, VanishedLinkComesBackWithoutHoldOff) {
  up(1, "100.64.0.5", "10.0.0.1");
  dead(3);
  sys.pppd_pids[2] = 4242;
  discover();
  run_cycles({
      {nullptr, first_ppp1(restart(2, 4242)), std::nullopt},
      {[this] { sys.links.erase(3); }, second_ppp1({1}), std::nullopt},
      // Back at once and still dead: its table line is there already, and it is restarted again.
      {[this] { dead(3); }, cat({qlen_reads({1, 3}), {"ip route"}, restart(2, 5000)}),
       std::nullopt},
  });
}

TEST_F(DialerCycle, NewLinkGetsTableLineRulesAndRouteInTwoCycles) {
  up(1, "100.64.0.5", "10.0.0.1");
  discover();
  const std::string def = default_command(1, {{"10.0.0.1", "ppp1"}, {"10.0.0.2", "ppp2"}});
  auto cycles = settle_ppp1();
  cycles.push_back({[this] { up(2, "100.64.0.9", "10.0.0.2"); },
                    cat({qlen_reads({1, 2}),
                         {cp()},
                         rules("ppp2", "100.64.0.9"),
                         {"ip route"},
                         default_route(def)}),
                    cat({{"Processing routing......", "creat file  rt_tables......",
                          " : src ip =  -------> 100.64.0.9!", "create ppp2 route rule!"},
                         default_logs(def),
                         {"finish!!!!"}})});
  cycles.push_back(
      {nullptr,
       cat({qlen_reads({1, 2}), rules("ppp2", "100.64.0.9"), {"ip route"}, default_route(def)}),
       std::nullopt});
  cycles.push_back({nullptr, cat({qlen_reads({1, 2}), {"ip route"}}), std::nullopt});
  run_cycles(cycles);
  EXPECT_EQ(installed(), kHeader + "100 vendor\n20 ppp1\n30 ppp2\n");
}

// The table file holds names, not addresses, so it is not copied again. One cycle is enough,
// because the queue length on record is already 1000.
TEST_F(DialerCycle, AddressChangeRecreatesRulesAndDefaultRoute) {
  up(1, "100.64.0.5", "10.0.0.1");
  discover();
  const std::string &def = def_ppp1;
  auto cycles = settle_ppp1();
  cycles.push_back(
      {[this] { sys.links[1].ip = "100.64.0.77"; },
       cat({qlen_reads({1}), rules("ppp1", "100.64.0.77"), {"ip route"}, default_route(def)}),
       cat({{"Processing routing......", "ppp1 : src ip = 100.64.0.5 -------> 100.64.0.77!",
             "create ppp1 route rule!"},
            default_logs(def),
            {"finish!!!!"}})});
  cycles.push_back({nullptr, cat({qlen_reads({1}), {"ip route"}}), std::nullopt});
  run_cycles(cycles);
}

// An ip route answer without a default entry is enough to rebuild the route, and the link rules
// are left alone. The quiet cycle at the end shows that the rebuild is not repeated.
TEST_F(DialerCycle, MissingDefaultRouteIsRebuilt) {
  up(1, "100.64.0.5", "10.0.0.1");
  discover();
  const std::string &def = def_ppp1;
  auto cycles = settle_ppp1();
  cycles.push_back({[this] { sys.ip_route_line = "10.0.0.1 dev ppp1 proto kernel scope link"; },
                    cat({qlen_reads({1}), {"ip route"}, default_route(def)}), std::nullopt});
  cycles.push_back({nullptr, cat({qlen_reads({1}), {"ip route"}}), std::nullopt});
  run_cycles(cycles);
}

// A missing file and one with other contents both lead to a fresh copy, and neither touches rules
// or routes.
TEST_F(DialerCycle, RemovedOrEditedTableFileIsRewritten) {
  up(1, "100.64.0.5", "10.0.0.1");
  discover();
  const strings rewrite_logs{"Processing routing......", "creat file  rt_tables......",
                             "finish!!!!"};
  auto cycles = settle_ppp1();
  cycles.push_back({[this] { std::filesystem::remove(info->rt_tables_path); },
                    cat({qlen_reads({1}), {cp(), "ip route"}}), rewrite_logs});
  cycles.push_back({nullptr, cat({qlen_reads({1}), {"ip route"}}), std::nullopt});
  cycles.push_back({[this] { kivo::test::write_file(info->rt_tables_path, kHeader); },
                    cat({qlen_reads({1}), {cp(), "ip route"}}), rewrite_logs});
  cycles.push_back({nullptr, cat({qlen_reads({1}), {"ip route"}}), std::nullopt});
  run_cycles(cycles);
  EXPECT_EQ(installed(), kHeader + "20 ppp1\n");
}

// Units alternate between two gateways, so taking one link from each group in turn gives plain
// unit order. The route stops at 40 hops besides the leading one, which leaves out ppp41 to ppp50.
TEST_F(DialerCycle, FiftyLinksGiveFortyNexthopsInterleaved) {
  for (unsigned k = 1; k <= 50; ++k) {
    up(k, "100.64.0." + std::to_string(k), k % 2 ? "10.0.0.1" : "10.0.0.2");
  }
  discover();
  ASSERT_EQ(dialer_cycle(sys, *info), 0);
  std::vector<std::pair<std::string, std::string>> hops;
  for (unsigned k = 1; k <= 40; ++k) {
    hops.emplace_back(k % 2 ? "10.0.0.1" : "10.0.0.2", "ppp" + std::to_string(k));
  }
  const std::string def = default_command(1, hops);
  EXPECT_NE(std::find(sys.commands.begin(), sys.commands.end(), def), sys.commands.end()) << def;
  EXPECT_NE(std::find(sys.logs.begin(), sys.logs.end(), "set gateway info : " + def),
            sys.logs.end());
}

// The worker takes the first member of each gateway group, then the second, then the third: ppp1,
// ppp4, ppp6, then ppp2, then ppp3. Groups that have run out are skipped, and ppp5 has no address
// and gets no hop.
TEST_F(DialerCycle, NexthopsGoByMemberPositionAcrossGroups) {
  up(1, "100.64.0.1", "10.0.0.1");
  up(2, "100.64.0.2", "10.0.0.1");
  up(3, "100.64.0.3", "10.0.0.1");
  up(4, "100.64.0.4", "10.0.0.2");
  dead(5);
  up(6, "100.64.0.6", "10.0.0.3");
  discover();
  ASSERT_EQ(dialer_cycle(sys, *info), 0);
  const std::string def = default_command(1, {{"10.0.0.1", "ppp1"},
                                              {"10.0.0.2", "ppp4"},
                                              {"10.0.0.3", "ppp6"},
                                              {"10.0.0.1", "ppp2"},
                                              {"10.0.0.1", "ppp3"}});
  EXPECT_NE(std::find(sys.commands.begin(), sys.commands.end(), def), sys.commands.end()) << def;
  ASSERT_EQ(info->groups.size(), 0U);  // cleared at the end of the cycle
}

// The local file is opened before any command runs, so this failure leaves the installed table and
// the routes as they were. run_cycles is not used because it demands a return of 0.
TEST_F(DialerCycle, TableFileThatCannotBeCreatedEndsTheWorker) {
  up(1, "100.64.0.5", "10.0.0.1");
  discover();
  info->local_rt_tables_path = dir / "missing/rt_tables";
  EXPECT_EQ(dialer_cycle(sys, *info), -1);
  EXPECT_EQ(sys.logs, (strings{"Processing routing......", "creat file  rt_tables......",
                               "could not open file rt_tables!"}));
  EXPECT_TRUE(sys.commands.empty());
}

}  // namespace
}  // namespace kivo::multiple::test
