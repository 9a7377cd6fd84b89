/*
 * Interface details are read with ioctl requests on a socket the caller opens first and passes in,
 * and gathered into one record for a point-to-point link. Addresses are kept as text, with
 * kNoAddress in place of one that cannot be read. The queue length takes another route: it is
 * picked out of a line of "ip link show" output.
 */
#include "dialer_link.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "dialer_system.h"

namespace kivo::multiple {

namespace {

/// Dotted quad of the IPv4 address held in an ifreq address field, or kNoAddress.
std::string address_text(bool ok, const sockaddr &sa) {
  if (!ok || sa.sa_family != AF_INET) {
    return kNoAddress;
  }
  sockaddr_in sin{};
  // Copying avoids reading a sockaddr through a pointer to another type.
  std::memcpy(&sin, &sa, sizeof(sin));
  char buf[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof(buf)) == nullptr) {
    return kNoAddress;
  }
  return buf;
}

// Clearing IFR ends the name with a zero and drops an earlier answer. Names are cut to 15
// characters to fit the field.
bool query(int sock, unsigned long request, const std::string &name, ifreq &ifr) {
  std::memset(&ifr, 0, sizeof(ifr));
  (void)std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
  return ioctl(sock, request, &ifr) == 0;
}

}  // namespace

bool link_has_address(const std::string &text) { return text.find('.') != std::string::npos; }

bool link_is_ppp(const link_info &rec) { return rec.pppoe_name.find("ppp") != std::string::npos; }

unique_fd open_query_socket() {
  // The socket only carries interface ioctls and sends nothing, so another family can serve when
  // IPv4 is unavailable.
  for (int family : {AF_INET, AF_APPLETALK, AF_IPX}) {
    unique_fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd) {
      return fd;
    }
  }
  (void)std::fputs("No usable address families found.hwaddr_file\n", stderr);
  return unique_fd();
}

int link_fetch(int sock, const std::string &name, link_info &rec) {
  rec = link_info{};
  ifreq ifr{};
  // Only a bad socket or a failed flags request gives -1; failed address requests merely lead to
  // kNoAddress.
  if (sock < 0 || !query(sock, SIOCGIFFLAGS, name, ifr)) {
    return -1;
  }
  const auto flags = static_cast<unsigned>(ifr.ifr_flags);
  ifreq addr{};
  const bool has_addr = query(sock, SIOCGIFADDR, name, addr);
  ifreq dst{};
  const bool has_dst = query(sock, SIOCGIFDSTADDR, name, dst);
  // Success does not mean a filled record: for loopback or an ordinary Ethernet link REC keeps its
  // defaults.
  if (name.rfind("lo", 0) == 0 || (flags & IFF_POINTOPOINT) == 0) {
    return 0;
  }
  rec.pppoe_name = name.substr(0, IFNAMSIZ - 1);
  rec.pppoe_ip = address_text(has_addr, addr.ifr_addr);
  // Without an IPv4 address the peer is never reported as one either.
  rec.gateway = has_addr ? address_text(has_dst, dst.ifr_dstaddr) : kNoAddress;
  return 0;
}

int32_t link_queue_len(dialer_system &sys, const std::string &name) {
  const std::string line = sys.read_line("ip link show | grep " + name + ":");
  if (line.find("qlen 1000") != std::string::npos) {
    return 1000;
  }
  if (line.find("qlen 3") != std::string::npos) {
    return 3;
  }
  // Any other length, such as "qlen 500", and an empty line both give 0.
  return 0;
}

}  // namespace kivo::multiple
