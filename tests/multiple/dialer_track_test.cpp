// Link tracking driven by a scripted system and clock: links that stop answering leave the
// multipath route and come back, flapping, every link down, restarts of links down for long, links
// that go away, the state file, and the options that turn it on.
#include "dialer_track.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "dialer_worker.h"
#include "fake_dialer_system.h"
#include "namespace_run.h"
#include "test_support.h"

namespace kivo::multiple::test {
namespace {

using strings = std::vector<std::string>;

const std::string kHeader =
    "# reserved values\n255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n# local\n#1\tinr.ruhep\n";
const std::string kHosts = "198.51.100.1,198.51.100.2";

std::string route_over(const strings &names) {
  // Unit n has peer 10.0.0.n in these tests.
  std::string cmd = "ip route add default nexthop via 0.0.0.0 dev " + names.front() + " weight 1 ";
  for (const std::string &n : names) {
    cmd += "nexthop via 10.0.0." + n.substr(3) + " dev " + n + " weight 1 ";
  }
  return cmd;
}

class DialerTrack : public ::testing::Test {
 protected:
  void SetUp() override {
    info->rt_tables_path = dir / "rt_tables.installed";
    info->local_rt_tables_path = dir / "rt_tables";
    info->state_path = dir / "link_state.json";
    kivo::test::write_file(info->rt_tables_path, kHeader);
    info->track.hosts = {"198.51.100.1", "198.51.100.2"};
  }

  void up(unsigned k) {
    sys.links[k] = fake_link{"100.64.0." + std::to_string(k), "10.0.0." + std::to_string(k)};
  }

  /// Discovers links 1 to n and runs the two cycles that set them up; records are cleared.
  void settle(unsigned n) {
    for (unsigned k = 1; k <= n; ++k) {
      up(k);
    }
    dialer_discover(sys, *info);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(dialer_cycle(sys, *info), 0);
    }
    sys.clear_records();
  }

  /// Runs cycles (at most max) until a log text equal to text appears; the clock at that log, or
  /// 0 when it did not appear. Records are kept across the cycles.
  uint64_t run_until(const std::string &text, int max = 6) {
    for (int i = 0; i < max; ++i) {
      const size_t seen = sys.logs.size();
      EXPECT_EQ(dialer_cycle(sys, *info), 0);
      const auto it = std::find(sys.logs.begin() + static_cast<long>(seen), sys.logs.end(), text);
      if (it != sys.logs.end()) {
        return sys.log_times[static_cast<size_t>(it - sys.logs.begin())];
      }
    }
    return 0;
  }

  /// The last default route the worker added.
  std::string last_route() const {
    for (auto it = sys.commands.rbegin(); it != sys.commands.rend(); ++it) {
      if (it->rfind("ip route add default", 0) == 0) {
        return *it;
      }
    }
    return "";
  }

  size_t count_logs(const std::string &prefix) const {
    return static_cast<size_t>(std::count_if(sys.logs.begin(), sys.logs.end(),
                                             [&](auto &l) { return l.rfind(prefix, 0) == 0; }));
  }

  std::string state() const { return kivo::test::read_file(info->state_path); }

  kivo::test::TempDir dir;
  fake_dialer_system sys;
  std::unique_ptr<dialer_worker_info> info = std::make_unique<dialer_worker_info>();
};

TEST_F(DialerTrack, SilentLinkLeavesTheRouteInTimeAndComesBackInTime) {
  settle(3);
  EXPECT_EQ(last_route(), "");  // nothing changed once settled
  sys.silent = {2};
  uint64_t from = sys.clock_ms;
  const uint64_t down_at = run_until("ppp2 down: no answer from " + kHosts + " for 3 rounds");
  ASSERT_NE(down_at, 0U);
  // interval x down + timeout + 1 s
  EXPECT_LE(down_at - from, 5U * 3U * 1000U + 2000U + 1000U);
  EXPECT_EQ(last_route(), route_over({"ppp1", "ppp3"}));
  EXPECT_NE(state().find("\"name\": \"ppp2\", \"address\": \"100.64.0.2\", \"peer\": "
                         "\"10.0.0.2\", \"state\": \"down\", \"last_probe\": \"no answer\", "
                         "\"rtt_ms\": null, \"changed_ms\": " +
                         std::to_string(down_at) + "}"),
            std::string::npos)
      << state();
  // Later cycles keep it out.
  sys.clear_records();
  ASSERT_EQ(dialer_cycle(sys, *info), 0);
  EXPECT_EQ(last_route(), "");

  sys.silent.clear();
  from = sys.clock_ms;
  const uint64_t up_at = run_until("ppp2 up");
  ASSERT_NE(up_at, 0U);
  EXPECT_LE(up_at - from, 5U * 2U * 1000U + 1000U);
  EXPECT_EQ(last_route(), route_over({"ppp1", "ppp2", "ppp3"}));
  EXPECT_NE(state().find("\"name\": \"ppp2\", \"address\": \"100.64.0.2\", \"peer\": "
                         "\"10.0.0.2\", \"state\": \"up\", \"last_probe\": \"answered\", "
                         "\"rtt_ms\": 3.000, \"changed_ms\": " +
                         std::to_string(up_at) + "}"),
            std::string::npos)
      << state();
}

TEST_F(DialerTrack, RoundsFollowTheirAnswersExactly) {
  struct flap_case {
    std::string answers;  // per round of ppp2: 'a' answered, '-' silent
    strings events;
  };
  const std::vector<flap_case> cases = {
      {"a-a-a-a-a-a-", {}},
      {"aa--a--a--aa", {}},
      {"a---aa", {"ppp2 down: no answer from " + kHosts + " for 3 rounds", "ppp2 up"}},
      {"---a-a-aa---",
       {"ppp2 down: no answer from " + kHosts + " for 3 rounds", "ppp2 up",
        "ppp2 down: no answer from " + kHosts + " for 3 rounds"}},
  };
  for (const flap_case &c : cases) {
    SCOPED_TRACE(c.answers);
    TearDown();
    sys = fake_dialer_system{};
    info = std::make_unique<dialer_worker_info>();
    SetUp();
    settle(2);
    const int first = sys.rounds;
    sys.before_round = [&](int round) {
      const size_t i = static_cast<size_t>(round - first);
      if (i < c.answers.size() && c.answers[i] == '-') {
        sys.silent = {2};
      } else {
        sys.silent.clear();
      }
    };
    while (sys.rounds - first < static_cast<int>(c.answers.size())) {
      ASSERT_EQ(dialer_cycle(sys, *info), 0);
    }
    strings events;
    for (const std::string &l : sys.logs) {
      if (l.rfind("ppp2 ", 0) == 0) {
        events.push_back(l);
      }
    }
    EXPECT_EQ(events, c.events);
  }
}

TEST_F(DialerTrack, EveryLinkDownKeepsThemAllAndSaysSoOnce) {
  settle(2);
  sys.silent = {2};
  ASSERT_NE(run_until("ppp2 down: no answer from " + kHosts + " for 3 rounds"), 0U);
  EXPECT_EQ(last_route(), route_over({"ppp1"}));
  sys.silent = {1, 2};
  ASSERT_NE(run_until("every link is down: the default route keeps all 2 of them"), 0U);
  EXPECT_EQ(last_route(), route_over({"ppp1", "ppp2"}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(dialer_cycle(sys, *info), 0);
  }
  EXPECT_EQ(count_logs("every link is down"), 1U);
  sys.silent = {2};
  ASSERT_NE(run_until("ppp1 up"), 0U);
  EXPECT_EQ(last_route(), route_over({"ppp1"}));
  EXPECT_EQ(count_logs("every link is down"), 1U);
}

TEST_F(DialerTrack, LinkDownForLongGetsItsPppdRestartedThenHeldOff) {
  sys.pppd_pids[1] = 4242;  // account 1 dials ppp2
  settle(2);
  sys.silent = {2};
  const uint64_t down_at = run_until("ppp2 down: no answer from " + kHosts + " for 3 rounds");
  ASSERT_NE(down_at, 0U);
  const uint64_t restart_at = run_until("ppp2 restarted: down for 300 s", 40);
  ASSERT_NE(restart_at, 0U);
  EXPECT_GE(restart_at - down_at, 300000U);
  EXPECT_LT(restart_at - down_at, 300000U + 20000U);  // the cycle that saw it due
  EXPECT_NE(std::find(sys.commands.begin(), sys.commands.end(), "kill -9 4242"),
            sys.commands.end());
  EXPECT_EQ(sys.pppd_pids.at(1), 5000);
  // Still down: the next restart waits the 10 minutes of every restart.
  sys.clear_records();
  const uint64_t again_at = run_until("ppp2 restarted: down for 300 s", 60);
  ASSERT_NE(again_at, 0U);
  EXPECT_GE(again_at - restart_at, kRestartHoldOffMs);
  EXPECT_LT(again_at - restart_at, kRestartHoldOffMs + 20000U);
}

// The routes and the rule go by table number: when another link appeared meanwhile, the rewrite it
// caused has dropped the gone link's name from the table-name file already.
TEST_F(DialerTrack, LinkGoneForTenMinutesLosesItsRoutesRuleAndTableLine) {
  for (const bool another : {false, true}) {
    SCOPED_TRACE(another ? "another link appears meanwhile" : "nothing else changes");
    TearDown();
    sys = fake_dialer_system{};
    info = std::make_unique<dialer_worker_info>();
    SetUp();
    settle(2);
    EXPECT_EQ(kivo::test::read_file(info->rt_tables_path), kHeader + "20 ppp1\n30 ppp2\n");
    sys.links.erase(2);
    ASSERT_NE(run_until("ppp2 gone", 1), 0U);
    EXPECT_EQ(sys.probed.back(), strings{"ppp1"});
    EXPECT_NE(state().find("\"name\": \"ppp2\", \"address\": \"100.64.0.2\", \"peer\": "
                           "\"10.0.0.2\", \"state\": \"gone\""),
              std::string::npos)
        << state();
    std::string lines = "20 ppp1\n";
    if (another) {
      up(3);
      ASSERT_NE(run_until("ppp3 tracked", 1), 0U);
      lines += "40 ppp3\n";
      EXPECT_EQ(kivo::test::read_file(info->rt_tables_path), kHeader + lines);
    }
    // Just short of ten minutes nothing is removed.
    sys.clock_ms += kTrackTidyMs - 40000;
    sys.clear_records();
    ASSERT_EQ(dialer_cycle(sys, *info), 0);
    EXPECT_EQ(count_logs("ppp2"), 0U);
    sys.clock_ms += 40000;
    sys.clear_records();
    ASSERT_EQ(dialer_cycle(sys, *info), 0);
    EXPECT_EQ(count_logs("ppp2 gone for 10 minutes"), 1U);
    const auto at = std::find(sys.commands.begin(), sys.commands.end(), "ip route flush table 30");
    ASSERT_NE(at, sys.commands.end());
    EXPECT_EQ(*(at + 1), "ip rule del table 30");
    EXPECT_EQ(kivo::test::read_file(info->rt_tables_path), kHeader + lines);
    EXPECT_EQ(state().find("ppp2"), std::string::npos) << state();
    // Done once.
    sys.clear_records();
    ASSERT_EQ(dialer_cycle(sys, *info), 0);
    EXPECT_EQ(count_logs("ppp2"), 0U);
  }
}

TEST_F(DialerTrack, ProbeThatCannotBeSentIsLoggedOnceAndCountsAsNoAnswer) {
  settle(2);
  sys.unsendable = {2};
  ASSERT_NE(run_until("ppp2 down: no answer from " + kHosts + " for 3 rounds"), 0U);
  EXPECT_EQ(count_logs("ppp2: cannot probe through it: Operation not permitted"), 1U);
  sys.unsendable.clear();
  ASSERT_NE(run_until("ppp2 up"), 0U);
  sys.unsendable = {2};
  ASSERT_NE(run_until("ppp2 down: no answer from " + kHosts + " for 3 rounds"), 0U);
  EXPECT_EQ(count_logs("ppp2: cannot probe through it: Operation not permitted"), 2U);
}

TEST_F(DialerTrack, ClockSetBackKeepsTheRoundsGoingAndTidiesNothing) {
  settle(2);
  sys.links.erase(2);
  ASSERT_NE(run_until("ppp2 gone", 1), 0U);
  const int before = sys.rounds;
  sys.clock_ms -= 3600000;
  sys.clear_records();
  ASSERT_EQ(dialer_cycle(sys, *info), 0);
  EXPECT_GE(sys.rounds - before, 2);
  EXPECT_EQ(count_logs("ppp2"), 0U);
}

TEST_F(DialerTrack, RoundsKeepTheirBeatThroughTheCycleWhileALinkFails) {
  info->track.interval_s = 2;
  info->track.timeout_s = 1;
  settle(2);
  sys.silent = {2};
  const uint64_t start = sys.clock_ms;
  const int before = sys.rounds;
  ASSERT_EQ(dialer_cycle(sys, *info), 0);
  // Each round waits out its timeout: the scan takes at most twice its pauses.
  const uint64_t took = sys.clock_ms - start;
  EXPECT_LE(took, 2U * 128U * 40U + 10000U + 1000U);
  EXPECT_GE(sys.rounds - before, static_cast<int>(took / 2000U));
  EXPECT_EQ(count_logs("ppp2 down: "), 1U);
}

// Without --track the worker is the untracked one exactly: links that stop answering stay in the
// route, a link gone for more than ten minutes keeps its routes, rule and table line, nothing is
// probed and no state file is written; every cycle runs, logs and pauses as an unchanged cycle.
TEST_F(DialerTrack, WithoutTrackTheCyclesAreTheUntrackedOnes) {
  char prog[] = "kivo_multiple";
  char debug[] = "-b";
  char interval[] = "--track_interval";
  char one[] = "7";
  char *argv[] = {prog, debug, interval, one, nullptr};
  dialer_options opts;
  ASSERT_EQ(dialer_parse_options(4, argv, opts), 0);
  info->track = opts.track;
  ASSERT_FALSE(info->track.enabled());
  settle(3);
  sys.silent = {1, 2};
  sys.links.erase(3);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    if (i == 2) {
      sys.clock_ms += kTrackTidyMs + 60000;
    }
    sys.clear_records();
    ASSERT_EQ(dialer_cycle(sys, *info), 0);
    EXPECT_EQ(sys.commands,
              (strings{"ip link show | grep ppp1:", "ip link show | grep ppp2:", "ip route"}));
    EXPECT_EQ(sys.logs, (strings{"Processing routing......", "finish!!!!"}));
    EXPECT_EQ(sys.long_pauses, std::vector<unsigned>{10000});
    EXPECT_EQ(sys.paused_ms, 128U * 40U + 10000U);
  }
  EXPECT_EQ(sys.rounds, 0);
  EXPECT_EQ(kivo::test::read_file(info->rt_tables_path), kHeader + "20 ppp1\n30 ppp2\n40 ppp3\n");
  EXPECT_FALSE(std::filesystem::exists(info->state_path));
}

/// The real program with real probes through tun devices in a network namespace, answered or
/// dropped per link by a peer process: the time from a link starting to drop to its next hop
/// leaving the route, and from its answering again to coming back (interval 2 s, timeout 1 s, down
/// after 1, up after 1); then every link drops and the route keeps them all.
TEST(DialerTrackProbe, SilentLinkLeavesAndComesBackWithinItsBounds) {
  if (const auto why = namespace_unavailable()) {
    GTEST_SKIP() << "namespace tests skipped: " << *why;
  }
  kivo::test::TempDir dir;
  const std::string script =
      std::string("BIN=") + KIVO_MULTIPLE_BIN + "\nE=" + KIVO_ECHO_PEER + R"SH(
for k in 1 2 3; do
  ip tuntap add dev ppp$k mode tun && ip addr add 100.64.0.$k peer 10.0.0.$k dev ppp$k &&
    ip link set ppp$k up || exit 1
done
"$E" "$W" ppp1 ppp2 ppp3 > "$W/peer.out" 2>&1 &
"$BIN" --track 198.51.100.1,198.51.100.2 --track_interval 2 --track_timeout 1 --track_down 1 \
  --track_up 1 > "$W/stdout" 2>&1 &
n=0
until [ "$(grep -c '"answered"' "$W/link_state.json" 2>/dev/null)" = 3 ]; do
  n=$((n + 1)); [ $n -gt 600 ] && { echo "no answers"; cat "$W/link_state.json"; exit 1; }; sleep 0.05
done
# $1: "in" or "out"; waits (10 s at most) until ppp2 is that way in the default route.
wait_route() {
  n=0
  while :; do
    if ip route show default | grep -q 'dev ppp2 '; then now=in; else now=out; fi
    [ "$now" = "$1" ] && return 0
    n=$((n + 1)); [ $n -gt 400 ] && { echo "ppp2 never $1"; ip route show default; exit 1; }
    sleep 0.025
  done
}
t0=$(date +%s%3N); touch "$W/drop.ppp2"; wait_route out; t1=$(date +%s%3N)
echo "== leave"; echo $((t1 - t0))
echo "== route without"; ip route show default
t2=$(date +%s%3N); rm "$W/drop.ppp2"; wait_route in; t3=$(date +%s%3N)
echo "== back"; echo $((t3 - t2))
echo "== route with"; ip route show default
# The worker writes its log after the round's route commands: wait for the round's last line.
n=0
until grep -q 'ppp2 up' "$W/debug.log"; do
  n=$((n + 1)); [ $n -gt 400 ] && { echo "ppp2 up never logged"; exit 1; }; sleep 0.025
done
echo "== log"; sed 's/^.* ERROR: //' "$W/debug.log" | grep -E 'track|gateway info|ppp2 (up|down)'
# Every link drops: the route keeps them all, and the log says so.
touch "$W/drop.ppp1" "$W/drop.ppp2" "$W/drop.ppp3"
n=0
until grep -q 'every link is down' "$W/debug.log" && [ "$(ip route show default | grep -c 'dev ppp')" = 4 ]; do
  n=$((n + 1)); [ $n -gt 400 ] && { echo "never all down"; ip route show default; exit 1; }
  sleep 0.025
done
echo "== all down"; ip route show default; sed 's/^.* ERROR: //' "$W/debug.log" | grep 'every link'
)SH";
  const namespace_result res = run_in_namespace(dir.path(), script, 60);
  ASSERT_EQ(res.status, 0) << res.output;
  std::map<std::string, strings> got;
  std::string at;
  std::istringstream lines(res.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("== ", 0) == 0) {
      at = line.substr(3);
    } else if (!at.empty()) {
      got[at].push_back(line);
    }
  }
  ASSERT_EQ(got["leave"].size(), 1U) << res.output;
  ASSERT_EQ(got["back"].size(), 1U) << res.output;
  const long leave_ms = std::stol(got["leave"][0]);
  const long back_ms = std::stol(got["back"][0]);
  std::printf("leave %ld ms (bound 4000), back %ld ms (bound 3000)\n", leave_ms, back_ms);
  // The printed figures are what the README reports against the bounds; the test itself only
  // allows twice the bound, since rebuilding the route takes four shell commands whose time on a
  // loaded machine is no property of the tracking.
  EXPECT_LE(leave_ms, 2 * (2 * 1 * 1000 + 1000 + 1000)) << res.output;
  EXPECT_LE(back_ms, 2 * (2 * 1 * 1000 + 1000)) << res.output;
  EXPECT_EQ(got["route without"], (strings{"default ", "\tnexthop dev ppp1 weight 1 ",
                                           "\tnexthop via 10.0.0.1 dev ppp1 weight 1 ",
                                           "\tnexthop via 10.0.0.3 dev ppp3 weight 1 "}))
      << res.output;
  const std::string route =
      "set gateway info : ip route add default nexthop via 0.0.0.0 dev ppp1 weight 1 nexthop via "
      "10.0.0.1 dev ppp1 weight 1 ";
  const std::string ppp2 = "nexthop via 10.0.0.2 dev ppp2 weight 1 ";
  const std::string ppp3 = "nexthop via 10.0.0.3 dev ppp3 weight 1 ";
  EXPECT_EQ(got["all down"], (strings{"default ", "\tnexthop dev ppp1 weight 1 ",
                                      "\tnexthop via 10.0.0.1 dev ppp1 weight 1 ",
                                      "\tnexthop via 10.0.0.2 dev ppp2 weight 1 ",
                                      "\tnexthop via 10.0.0.3 dev ppp3 weight 1 ",
                                      "every link is down: the default route keeps all 3 of them"}))
      << res.output;
  EXPECT_EQ(got["log"],
            (strings{"tracking links: 198.51.100.1,198.51.100.2 every 2 s, timeout 1 s, down after "
                     "1, up after 1, restart after 300 s",
                     "ppp1 tracked", "ppp2 tracked", "ppp3 tracked", route + ppp2 + ppp3,
                     "ppp2 down: no answer from 198.51.100.1,198.51.100.2 for 1 rounds",
                     route + ppp3, "ppp2 up", route + ppp2 + ppp3}))
      << res.output;
}

TEST(DialerTrackOptions, ValuesAreCheckedAndDefaultsKept) {
  struct option_case {
    strings args;
    int rc;
    track_config want;
  };
  const track_config defaults;
  track_config custom;
  custom.hosts = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
  custom.interval_s = 2;
  custom.timeout_s = 1;
  custom.down = 2;
  custom.up = 1;
  custom.restart_s = 30;
  track_config one_host;
  one_host.hosts = {"192.0.2.1"};
  const std::vector<option_case> cases = {
      {{}, 0, defaults},
      {{"--track", "192.0.2.1"}, 0, one_host},
      {{"--track", "192.0.2.1,192.0.2.2,192.0.2.3,192.0.2.4", "--track_interval", "2",
        "--track_timeout", "1", "--track_down", "2", "--track_up", "1", "--track_restart", "30"},
       0,
       custom},
      {{"--track", "192.0.2.1,192.0.2.2,192.0.2.3,192.0.2.4,192.0.2.5"}, 1, {}},
      {{"--track", "example.org"}, 1, {}},
      {{"--track", "192.0.2.1,"}, 1, {}},
      {{"--track_interval", "0"}, 1, {}},
      {{"--track_down", "-3"}, 1, {}},
      {{"--track_up", "2x"}, 1, {}},
      {{"--track_interval", "2", "--track_timeout", "3"}, 1, {}},
      {{"--track_interval", "3", "--track_timeout", "2"}, 1, {}},
  };
  for (const option_case &c : cases) {
    std::string joined;
    for (const std::string &a : c.args) {
      joined += a + " ";
    }
    SCOPED_TRACE(joined);
    strings args = {"kivo_multiple"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (std::string &a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    dialer_options opts;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dialer_parse_options(static_cast<int>(args.size()), argv.data(), opts), c.rc);
    (void)testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.rc != 0) {
      EXPECT_NE(err, "");
      continue;
    }
    EXPECT_EQ(opts.track.hosts, c.want.hosts);
    EXPECT_EQ(opts.track.interval_s, c.want.interval_s);
    EXPECT_EQ(opts.track.timeout_s, c.want.timeout_s);
    EXPECT_EQ(opts.track.down, c.want.down);
    EXPECT_EQ(opts.track.up, c.want.up);
    EXPECT_EQ(opts.track.restart_s, c.want.restart_s);
  }
}

}  // namespace
}  // namespace kivo::multiple::test
