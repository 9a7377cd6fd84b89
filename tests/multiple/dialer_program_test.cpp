// The real kivo_multiple as a process inside namespaces made by the test: tun devices named pppN
// stand for the PPP links, tmpfs hides /etc/iproute2 and /etc/ppp, a stand-in pppd first in PATH
// records how it is started. The host's routing and files are never touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <sstream>

#include "namespace_run.h"
#include "test_support.h"

namespace kivo::multiple::test {
namespace {

using strings = std::vector<std::string>;

// The tests also compare the help text with this path, because the program is started under it and
// the usage line begins with the name it was started by.
const std::string kBin = KIVO_MULTIPLE_BIN;

// Compared byte for byte with what the program prints, so the tabs, the double blanks and the
// spelling are part of the expectation.
std::string usage(const std::string &program) {
  return "Usage: " + program +
         " [options] \n\nOptions:\n  -h, --help           Print this help and exit\n  -v, "
         "--verbose <int>  Verbose level (0 to 2, default = 0)\n  -b, --debug     \t\tdebug "
         "molde\n  -c, --count          use count(default = 0)\n  -a, --account        PPPoE "
         "account file\n  example: ./kivo_multiple  -a ./account.txt \n";
}

// A final newline yields no extra empty element, while blank lines inside the text are kept. Empty
// text gives an empty vector, so a size check on the result counts real lines.
strings split_lines(const std::string &text) {
  strings out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

/// Sections of a script's output, each started by a line "== name".
std::map<std::string, strings> sections(const std::string &output) {
  std::map<std::string, strings> out;
  std::string current;
  for (const std::string &line : split_lines(output)) {
    // Lines before the first heading are dropped, which keeps stray tool messages out of the
    // comparisons. For "== qlen" the key is the text from offset 3, "qlen".
    if (line.rfind("== ", 0) == 0) {
      current = line.substr(3);
      // Creates the entry even if no line follows, so a heading with nothing below it gives an
      // empty list.
      out[current];
    } else if (!current.empty()) {
      out[current].push_back(line);
    }
  }
  return out;
}

/// A route listing without trailing blanks and the kernel's carrier flag (tun devices without a
/// reader have no carrier).
strings normalise_routes(const strings &lines) {
  strings out;
  for (std::string line : lines) {
    // The flag is 9 characters long with its leading blank. It goes first because removing it can
    // leave a blank at the end, which the next loop strips. Leading tabs stay, as they mark the
    // nexthop lines.
    for (size_t at; (at = line.find(" linkdown")) != std::string::npos;) {
      line.erase(at, 9);
    }
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    out.push_back(line);
  }
  return out;
}

/// The text after prefix + "<date> <time>.<micros>" + infix at the start of line, or none.
std::optional<std::string> after_stamp(const std::string &line, const std::string &prefix,
                                       const std::string &infix) {
  static const std::string shape = "DDDD-DD-DD DD:DD:DD.DDDDDD";
  // The length test must come first: it keeps the compare position and the indexing below inside
  // the line. With an empty prefix and " ERROR: " as infix the shortest accepted line has 26 + 8 =
  // 34 characters and yields an empty text, which is different from none.
  if (line.size() < prefix.size() + shape.size() + infix.size() || line.rfind(prefix, 0) != 0 ||
      line.compare(prefix.size() + shape.size(), infix.size(), infix) != 0) {
    return std::nullopt;
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = line[prefix.size() + i];
    // A 'D' in the shape accepts any digit and the other characters must match exactly. Ranges are
    // not checked, so month 99 would pass. The cast is needed because isdigit is undefined for
    // negative char values.
    if (shape[i] == 'D' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) {
      return std::nullopt;
    }
  }
  return line.substr(prefix.size() + shape.size() + infix.size());
}

/// The text after prefix + "<date> <time>.<micros> " + colour + one of the log's level labels +
/// suffix.
std::optional<std::string> after_label(const std::string &line, const std::string &prefix,
                                       const std::string &colour, const std::string &suffix) {
  for (const char *label : {"ERROR", "WARN", "INFO"}) {
    if (auto text = after_stamp(line, prefix, " " + colour + label + suffix)) {
      return text;
    }
  }
  return std::nullopt;
}

/// Log texts of a debug.log, each line checked for "<date> <time>.<micros> LEVEL: ".
strings log_texts(const std::string &log) {
  strings out;
  for (const std::string &line : split_lines(log)) {
    const auto text = after_label(line, "", "", ": ");
    EXPECT_TRUE(text || line.empty()) << "log line without its prefix: " << line;
    out.push_back(text.value_or(line));
  }
  return out;
}

// Shell function put before each script: link NAME [LOCAL PEER]. Without LOCAL the device comes up
// with no IPv4 address. The exit ends the whole script, not just the function, so a device that
// can't be made shows as status 1.
const char *kLinkHelper = R"SH(
link() {
  ip tuntap add dev "$1" mode tun || exit 1
  if [ -n "$2" ]; then ip addr add "$2" peer "$3" dev "$1" || exit 1; fi
  ip link set "$1" up
}
)SH";

// Each test gets its own directory, which is $W inside the namespace and dir outside it. The
// script leaves files there and the test reads them after run() has returned, when the namespace
// and its processes are gone.
class DialerProgram : public ::testing::Test {
 protected:
  // The probe runs before each test. A skip raised here also keeps the test body from running, so
  // no test needs its own check.
  void SetUp() override {
    if (const auto why = namespace_unavailable()) {
      GTEST_SKIP() << "namespace tests skipped: " << *why;
    }
  }
  // The link helper and BIN are defined before the script uses them. BIN is assigned without
  // quotes, so the path must hold no blanks or shell special characters. The timeout covers the
  // whole script and has to exceed the wait_for limits inside it, or the namespace is killed
  // before wait_for can report.
  namespace_result run(const std::string &script, int timeout_s) {
    return run_in_namespace(dir.path(), std::string(kLinkHelper) + "BIN=" + kBin + "\n" + script,
                            timeout_s);
  }
  kivo::test::TempDir dir;
};

TEST_F(DialerProgram, FirstCycleSetsUpTablesRulesQueuesAndMultipathRoute) {
  const namespace_result res = run(R"SH(
link ppp1 100.64.0.5 10.0.0.1
link ppp2 100.64.0.9 10.0.0.1
link ppp3 100.64.1.2 10.0.0.2
ip link set ppp2 txqueuelen 3
echo "200 operator" >> /etc/iproute2/rt_tables
echo "== before"; cat /etc/iproute2/rt_tables
"$BIN" > "$W/stdout" 2> "$W/stderr" &
wait_for "$W/debug.log" 'finish!!!!' 120 || exit 1
echo "== rt_tables"; cat /etc/iproute2/rt_tables
echo "== rules"; ip rule
echo "== routes"; ip -4 route show table all | grep -v 'table local'
echo "== qlen"; for d in ppp1 ppp2 ppp3; do echo "$d $(ip -o link show "$d" | grep -o 'qlen [0-9]*')"; done
)SH",
                                   180);
  ASSERT_EQ(res.status, 0) << res.output;
  auto got = sections(res.output);
  // The distribution's file keeps its tables and comments, the operator's table too.
  strings kept = got["before"];
  ASSERT_NE(std::find(kept.begin(), kept.end(), "200 operator"), kept.end());
  kept.insert(kept.end(), {"20 ppp1", "30 ppp2", "40 ppp3"});
  EXPECT_EQ(got["rt_tables"], kept);
  EXPECT_EQ(got["rules"],
            (strings{"0:\tfrom all lookup local", "32763:\tfrom 100.64.1.2 lookup ppp3",
                     "32764:\tfrom 100.64.0.9 lookup ppp2", "32765:\tfrom 100.64.0.5 lookup ppp1",
                     "32766:\tfrom all lookup main", "32767:\tfrom all lookup default"}));
  EXPECT_EQ(
      normalise_routes(got["routes"]),
      (strings{"default dev ppp1 table ppp1 scope link", "default dev ppp2 table ppp2 scope link",
               "default dev ppp3 table ppp3 scope link", "default", "\tnexthop dev ppp1 weight 1",
               "\tnexthop via 10.0.0.1 dev ppp1 weight 1",
               "\tnexthop via 10.0.0.2 dev ppp3 weight 1",
               "\tnexthop via 10.0.0.1 dev ppp2 weight 1",
               "10.0.0.1 dev ppp1 proto kernel scope link src 100.64.0.5",
               "10.0.0.1 dev ppp2 proto kernel scope link src 100.64.0.9",
               "10.0.0.2 dev ppp3 proto kernel scope link src 100.64.1.2"}));
  EXPECT_EQ(got["qlen"], (strings{"ppp1 qlen 1000", "ppp2 qlen 1000", "ppp3 qlen 1000"}));

  const std::string def =
      "ip route add default nexthop via 0.0.0.0 dev ppp1 weight 1 nexthop via 10.0.0.1 dev ppp1 "
      "weight 1 nexthop via 10.0.0.2 dev ppp3 weight 1 nexthop via 10.0.0.1 dev ppp2 weight 1 ";
  EXPECT_EQ(log_texts(kivo::test::read_file(dir / "debug.log")),
            (strings{"Please wait ppp dev checking......",
                     "g_ok_array_info[i].pppoe_name = ppp1",
                     "g_ok_array_info[i].gateway = 10.0.0.1",
                     "g_ok_array_info[i].pppoe_ip = 100.64.0.5",
                     "g_ok_array_info[i].txqueuelen = 0",
                     "g_ok_array_info[i].pppoe_name = ppp2",
                     "g_ok_array_info[i].gateway = 10.0.0.1",
                     "g_ok_array_info[i].pppoe_ip = 100.64.0.9",
                     "g_ok_array_info[i].txqueuelen = 3",
                     "g_ok_array_info[i].pppoe_name = ppp3",
                     "g_ok_array_info[i].gateway = 10.0.0.2",
                     "g_ok_array_info[i].pppoe_ip = 100.64.1.2",
                     "g_ok_array_info[i].txqueuelen = 0",
                     "Processing routing......",
                     "creat file  rt_tables......",
                     "create ppp1 route rule!",
                     "create ppp2 route rule!",
                     "create ppp3 route rule!",
                     "set default gateway......",
                     "",
                     "set gateway info : " + def,
                     "finish!!!!"}));
  // Outside debug mode the worker's standard output and error go nowhere.
  EXPECT_EQ(kivo::test::read_file(dir / "stdout"), "");
  EXPECT_EQ(kivo::test::read_file(dir / "stderr"), "");
  // The file is written in the working directory and copied into place.
  EXPECT_EQ(split_lines(kivo::test::read_file(dir / "rt_tables")), got["rt_tables"]);
}

TEST_F(DialerProgram, LinkThatLosesItsAddressesGetsItsPppdRestarted) {
  const namespace_result res = run(std::string("ln -s ") + KIVO_PPPD_STANDIN + R"SH( "$W/pppd"
export PATH="$W:$PATH"
link ppp0
link ppp1 100.64.0.5 10.0.0.1
link ppp3 100.64.1.2 10.0.0.2
ip link add veth2 type veth peer name veth2p || exit 1
[ -d /etc/ppp ] && echo "# account 2" > /etc/ppp/options.prfile2
KIVO_PPPD_RECORD="$W/running" pppd file /etc/ppp/options.prfile2
KIVO_PPPD_RECORD="$W/restarted" "$BIN" -b --account "$W/account.txt" > "$W/stdout" 2> "$W/stderr" &
wait_for "$W/stderr" 'finish!!!!' 120 || exit 1
ip addr flush dev ppp3
wait_for "$W/restarted" 'options.prfile2' 120 || exit 1
echo "== pppd"; ps -eo pid=,args= | grep '[p]ppd file' | sed 's/^ *//'
echo "== veth2"; ip -o link show veth2 | grep -o '<[^>]*>'
)SH",
                                   300);
  ASSERT_EQ(res.status, 0) << res.output;
  auto got = sections(res.output);
  const strings running = split_lines(kivo::test::read_file(dir / "running"));
  const strings restarted = split_lines(kivo::test::read_file(dir / "restarted"));
  ASSERT_EQ(running.size(), 1U);
  ASSERT_EQ(restarted.size(), 1U) << "only ppp3's pppd is started again, ppp0's never";
  const std::string old_pid = running[0].substr(0, running[0].find(' '));
  const std::string new_pid = restarted[0].substr(0, restarted[0].find(' '));
  EXPECT_EQ(running[0], old_pid + " pppd file /etc/ppp/options.prfile2");
  EXPECT_EQ(restarted[0], new_pid + " pppd file /etc/ppp/options.prfile2");
  // The old pppd was killed; the new one runs with the account's option file.
  EXPECT_EQ(got["pppd"], strings{new_pid + " pppd file /etc/ppp/options.prfile2"});
  ASSERT_EQ(got["veth2"].size(), 1U);
  EXPECT_NE(got["veth2"][0].find(",UP"), std::string::npos) << got["veth2"][0];

  // Debug mode: every log line also reaches standard error at once, in colour.
  const std::string err = kivo::test::read_file(dir / "stderr");
  strings texts;
  for (const std::string &line : split_lines(err)) {
    if (auto text = after_label(line, "\033[01;32m", "\033[31m", ": \033[0m")) {
      texts.push_back(*text);
    }
  }
  ASSERT_FALSE(texts.empty()) << err;
  EXPECT_EQ(texts.front(), "Please wait ppp dev checking......");
  strings restart_lines;
  for (const std::string &t : texts) {
    if (t.rfind("p_id = ", 0) == 0 || t.rfind("/etc/ppp/", 0) == 0) {
      restart_lines.push_back(t);
    }
  }
  EXPECT_EQ(restart_lines, (strings{"p_id = " + old_pid, "/etc/ppp/options.prfile2"}));
  EXPECT_EQ(kivo::test::read_file(dir / "stdout"), "");
}

TEST_F(DialerProgram, OptionsArePrintedOnceWithTheirExitStatus) {
  struct option_case {
    std::string args;
    std::string out;
  };
  // The verbose options print 100 without being given a number. The "-b -v" case shows that
  // parsing goes on after -b, while "-a acc.txt" and "-c" end in the usage text.
  const std::vector<option_case> cases = {
      {"-v", "100\n"},         {"--verbose", "100\n"},      {"-h", usage(kBin)},
      {"--help", usage(kBin)}, {"-a acc.txt", usage(kBin)}, {"-c", usage(kBin)},
      {"-m", usage(kBin)},     {"--bogus", usage(kBin)},    {"--account", usage(kBin)},
      {"-b -v", "100\n"},
  };
  // The log of an earlier run stays as it is: no worker starts.
  std::string script = "printf 'earlier run\\n' > \"$W/debug.log\"\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    // The arguments are pasted in unquoted so that the shell splits them: case 4 runs "$BIN" -a
    // acc.txt with its output in out4 and prints status4=0. If an option started the dialer by
    // mistake, timeout would end it with status 124.
    script += "timeout 60 \"$BIN\" " + cases[i].args + " > out" + n + " 2> err" + n +
              "; echo \"status" + n + "=$?\"\n";
  }
  // Not root: refused before anything else, also with an option that would print the usage.
  script += R"SH(cp "$BIN" "$W/kivo_multiple" && chmod 755 "$W" "$W/kivo_multiple"
timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups "$W/kivo_multiple" -h > out_user
echo "status_user=$?"
)SH";
  // The copy in $W with mode 755 is there so that uid 65534 can execute it. The redirection to
  // out_user is opened by the root shell before setpriv drops the user.
  const namespace_result res = run(script, 300);
  ASSERT_EQ(res.status, 0) << res.output;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    EXPECT_NE(res.output.find("status" + n + "=0\n"), std::string::npos) << cases[i].args << "\n"
                                                                         << res.output;
    EXPECT_EQ(kivo::test::read_file(dir / ("out" + n)), cases[i].out) << cases[i].args;
  }
  // The refusal also exits 0, so only the printed message tells it from a normal run.
  EXPECT_NE(res.output.find("status_user=0\n"), std::string::npos) << res.output;
  EXPECT_EQ(kivo::test::read_file(dir / "out_user"), "permission !!!!\n");
  EXPECT_EQ(kivo::test::read_file(dir / "debug.log"), "earlier run\n");
}

TEST_F(DialerProgram, WorkerThatCannotWriteTheTableFileIsStartedAgain) {
  const namespace_result res = run(R"SH(
link ppp1 100.64.0.5 10.0.0.1
mkdir "$W/rt_tables"
"$BIN" > "$W/stdout" 2> "$W/stderr" &
n=0
while ended=$(grep -c 'l_status = 0' "$W/stdout" 2>/dev/null); [ "${ended:-0}" -lt 2 ]; do
  n=$((n + 1)); [ $n -gt 1200 ] && exit 1; sleep 0.1
done
kill -STOP $!
echo "== installed"; ls /etc/iproute2
)SH",
                                   180);
  ASSERT_EQ(res.status, 0) << res.output;
  const std::string out = kivo::test::read_file(dir / "stdout");
  EXPECT_EQ(out.rfind("l_status = 0.......\r\nl_status = 0.......\r\n", 0), 0U) << out;
  const strings texts = log_texts(kivo::test::read_file(dir / "debug.log"));
  const auto count = [&texts](const std::string &t) {
    return std::count(texts.begin(), texts.end(), t);
  };
  EXPECT_GE(count("Please wait ppp dev checking......"), 2);
  EXPECT_GE(count("could not open file rt_tables!"), 2);
  // The installed file stays as it was when the new one cannot be written.
  EXPECT_EQ(sections(res.output)["installed"], strings{"rt_tables"});
}

// Someone who may write the working directory plants links where the dialer writes its files: a
// symbolic link to a root-only file at debug.log, a hard link to another at rt_tables.
TEST_F(DialerProgram, PlantedLinksInTheWorkingDirectoryAreReplacedNotWrittenThrough) {
  const namespace_result res = run(R"SH(
link ppp1 100.64.0.5 10.0.0.1
umask 077
echo precious > /etc/iproute2/precious
echo also > "$W/.root_only"
ln -s /etc/iproute2/precious "$W/debug.log"
ln "$W/.root_only" "$W/rt_tables"
"$BIN" > "$W/stdout" 2> "$W/stderr" &
wait_for "$W/debug.log" 'finish!!!!' 120 || exit 1
echo "== targets"; cat /etc/iproute2/precious "$W/.root_only"
echo "== kinds"; stat -c '%n %F %h' "$W/debug.log" "$W/rt_tables" | sed "s|$W/||"
)SH",
                                   180);
  ASSERT_EQ(res.status, 0) << res.output;
  auto got = sections(res.output);
  EXPECT_EQ(got["targets"], (strings{"precious", "also"}));
  EXPECT_EQ(got["kinds"], (strings{"debug.log regular file 1", "rt_tables regular file 1"}));
  const strings texts = log_texts(kivo::test::read_file(dir / "debug.log"));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "debug.log was a link or not a plain file: removed and created afresh");
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "./rt_tables was a link or not a plain file: removed and created afresh"),
            texts.end());
  EXPECT_NE(kivo::test::read_file(dir / "rt_tables").find("\n20 ppp1\n"), std::string::npos);
}

// SIGTERM and SIGINT reach the worker through the supervisor, which then exits 0; a supervisor
// killed outright takes its worker with it.
TEST_F(DialerProgram, WorkerEndsWithItsSupervisor) {
  // Each signal gets its own directory, so wait_for can't match the log of the run before. The
  // worker's pid is taken before the signal, because an orphan gets another parent. A zombie
  // counts as ended. The shell starts background commands with SIGINT ignored, so the INT case
  // also needs the dialer to install its own handling.
  const namespace_result res = run(R"SH(
for sig in TERM INT KILL; do
  mkdir "$W/$sig" && cd "$W/$sig" || exit 1
  "$BIN" > stdout 2> stderr &
  sup=$!
  wait_for debug.log 'finish!!!!' 120 || exit 1
  worker=$(ps -o pid= --ppid "$sup" | tr -d ' ')
  [ -n "$worker" ] || exit 1
  kill -"$sig" "$sup"
  wait "$sup"
  echo "status_$sig=$?"
  n=0
  while ps -o stat= -p "$worker" | grep -qv Z; do
    n=$((n + 1)); [ $n -gt 600 ] && { echo "worker_left_$sig"; exit 1; }; sleep 0.1
  done
  echo "worker_gone_$sig"
done
)SH",
                                   300);
  ASSERT_EQ(res.status, 0) << res.output;
  for (const char *sig : {"TERM", "INT", "KILL"}) {
    EXPECT_NE(res.output.find(std::string("worker_gone_") + sig), std::string::npos) << res.output;
  }
  EXPECT_NE(res.output.find("status_TERM=0\n"), std::string::npos) << res.output;
  EXPECT_NE(res.output.find("status_INT=0\n"), std::string::npos) << res.output;
  // The shell reports death by a signal as 128 plus its number, here 128 + 9.
  EXPECT_NE(res.output.find("status_KILL=137\n"), std::string::npos) << res.output;
}

// SIGHUP, as logrotate sends it after moving debug.log aside: supervisor and worker go on, and the
// next lines go to a new debug.log.
TEST_F(DialerProgram, SighupReopensARenamedLog) {
  // Renaming leaves an open descriptor on the moved file, so a new debug.log appears only once the
  // dialer reopens it. The second wait therefore needs a whole later cycle. kill -0 only tests
  // existence, and with the pid saved earlier it proves that the same worker survived, not a
  // restarted one.
  const namespace_result res = run(R"SH(
link ppp1 100.64.0.5 10.0.0.1
"$BIN" > "$W/stdout" 2> "$W/stderr" &
sup=$!
wait_for "$W/debug.log" 'finish!!!!' 120 || exit 1
worker=$(ps -o pid= --ppid "$sup" | tr -d ' ')
mv "$W/debug.log" "$W/debug.log.1"
kill -HUP "$sup"
wait_for "$W/debug.log" 'finish!!!!' 120 || { echo "no new log"; exit 1; }
kill -0 "$sup" && kill -0 "$worker" && echo "both_alive"
kill -TERM "$sup"
wait "$sup"
echo "status=$?"
)SH",
                                   300);
  ASSERT_EQ(res.status, 0) << res.output;
  EXPECT_NE(res.output.find("both_alive"), std::string::npos) << res.output;
  EXPECT_NE(res.output.find("status=0\n"), std::string::npos) << res.output;
  EXPECT_NE(kivo::test::read_file(dir / "debug.log.1").find("finish!!!!"), std::string::npos);
}

}  // namespace
}  // namespace kivo::multiple::test
