// Interface inspection against the kernel: tun devices named pppN, an Ethernet pair and loopback
// inside a network namespace made by the test.
#include "dialer_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "namespace_run.h"
#include "test_support.h"

namespace kivo::multiple::test {
namespace {

TEST(DialerLink, FetchWithoutQuerySocketFindsNothing) {
  link_info rec;
  rec.pppoe_name = "stale";
  // The record is cleared even when the query fails, so a name from an earlier use cannot be taken
  // for a result.
  EXPECT_EQ(link_fetch(-1, "lo", rec), -1);
  EXPECT_TRUE(rec.pppoe_name.empty());
}

TEST(DialerLink, QuerySocketIsCloseOnExec) {
  const unique_fd sock = open_query_socket();
  ASSERT_TRUE(sock.valid());
  // Without the flag, programs started by the process would inherit the socket.
  EXPECT_NE(fcntl(sock.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(DialerLink, KernelViewOfUnitsInANamespace) {
  if (const auto why = namespace_unavailable()) {
    GTEST_SKIP() << "namespace tests skipped: " << *why;
  }
  kivo::test::TempDir dir;
  // Each probe prints its label, a colon and the answer, which the loop below splits into got. The
  // steps build on one another: ppp5 is first absent, then up without addresses, then addressed,
  // and its queue length changes between the later reads.
  const std::string script = std::string("P=") + KIVO_DIALER_PROBE + R"SH(
probe() { echo "$1: $($P $2 $3)"; }
probe absent fetch ppp5
ip tuntap add dev ppp5 mode tun && ip link set ppp5 up
probe negotiating fetch ppp5
ip addr add 100.64.1.7 peer 10.0.0.1 dev ppp5
probe up fetch ppp5
ip tuntap add dev ppp6 mode tun && ip addr add 100.64.1.8/32 dev ppp6
probe no-peer fetch ppp6
ip link add eth7 type veth peer name eth8 && ip addr add 192.168.50.1/24 dev eth7
probe ethernet fetch eth7
probe loopback fetch lo
probe qlen-500 qlen ppp5
ip link set ppp5 txqueuelen 1000
probe qlen-1000 qlen ppp5
ip link set ppp5 txqueuelen 3
probe qlen-3 qlen ppp5
ip link set ppp5 txqueuelen 30
probe qlen-30 qlen ppp5
probe qlen-absent qlen ppp9
)SH";
  const namespace_result res = run_in_namespace(dir.path(), script, 60);
  ASSERT_EQ(res.status, 0) << res.output;
  std::map<std::string, std::string> got;
  std::istringstream lines(res.output);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) {
      got[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  // An interface that is not point-to-point gives rc=0 with an empty name, so rc alone does not
  // tell a usable link. Without a peer the gateway is the link's own address. A queue length of 30
  // comes out as 3, while 500 and a missing link both give 0.
  const std::map<std::string, std::string> want = {
      {"absent", "rc=-1 name= ip= gw="},
      {"negotiating", "rc=0 name=ppp5 ip=[NONE SET] gw=[NONE SET]"},
      {"up", "rc=0 name=ppp5 ip=100.64.1.7 gw=10.0.0.1"},
      {"no-peer", "rc=0 name=ppp6 ip=100.64.1.8 gw=100.64.1.8"},
      {"ethernet", "rc=0 name= ip= gw="},
      {"loopback", "rc=0 name= ip= gw="},
      {"qlen-500", "qlen=0"},
      {"qlen-1000", "qlen=1000"},
      {"qlen-3", "qlen=3"},
      {"qlen-30", "qlen=3"},
      {"qlen-absent", "qlen=0"},
  };
  for (const auto &[name, line] : want) {
    // A label missing from the output reads as an empty string and fails here.
    EXPECT_EQ(got[name], line) << name << "\n" << res.output;
  }
}

}  // namespace
}  // namespace kivo::multiple::test
