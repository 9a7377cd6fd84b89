// Test driver for the dialer's interface inspection: "dialer_probe fetch NAME" prints what
// link_fetch makes of the interface, "dialer_probe qlen NAME" what link_queue_len reads.
#include <cstdio>
#include <string>

#include "dialer_link.h"
#include "dialer_system.h"

int main(int argc, char **argv) {
  using namespace kivo::multiple;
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
