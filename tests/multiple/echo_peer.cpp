// The far end of tun devices that stand for PPP links: "echo_peer DIR DEV..." attaches to each
// device and answers every ICMP echo sent through it, as if from the address it was sent to,
// unless the file DIR/drop.DEV exists (then the echo is dropped). Runs until killed.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dialer_track.h"

namespace {

void put16(unsigned char *at, uint16_t v) {
  at[0] = static_cast<unsigned char>(v >> 8);
  at[1] = static_cast<unsigned char>(v & 0xff);
}

int attach(const std::string &name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
  if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::perror(name.c_str());
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR DEV...\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<pollfd> polls;
  std::vector<std::string> names;
  for (int i = 2; i < argc; ++i) {
    const int fd = attach(argv[i]);
    if (fd < 0) {
      return 1;
    }
    polls.push_back({fd, POLLIN, 0});
    names.emplace_back(argv[i]);
  }
  for (;;) {
    if (poll(polls.data(), polls.size(), -1) < 0) {
      continue;
    }
    for (size_t i = 0; i < polls.size(); ++i) {
      unsigned char pkt[2048];
      ssize_t n;
      while ((n = read(polls[i].fd, pkt, sizeof(pkt))) > 0) {
        const size_t len = static_cast<size_t>(n);
        const size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
        if ((pkt[0] >> 4) != 4 || len < ihl + 8 || pkt[9] != IPPROTO_ICMP || pkt[ihl] != 8 ||
            access((dir + "/drop." + names[i]).c_str(), F_OK) == 0) {
          continue;
        }
        unsigned char src[4];
        std::memcpy(src, pkt + 12, 4);
        std::memcpy(pkt + 12, pkt + 16, 4);
        std::memcpy(pkt + 16, src, 4);
        pkt[8] = 64;
        put16(pkt + 10, 0);
        put16(pkt + 10, kivo::multiple::dialer_icmp_checksum(pkt, ihl));
        pkt[ihl] = 0;
        put16(pkt + ihl + 2, 0);
        put16(pkt + ihl + 2, kivo::multiple::dialer_icmp_checksum(pkt + ihl, len - ihl));
        (void)!write(polls[i].fd, pkt, len);
      }
    }
  }
}
