// Interface inspection of the dialer: what the kernel says about one PPP unit.
#pragma once

#include <cstdint>
#include <string>

#include "kivo_handle.h"

namespace kivo::multiple {

class dialer_system;

/// Number of PPP units the dialer watches (ppp0 to ppp127) and size of each link table.
inline constexpr unsigned kDialerUnits = 128;

/// Text of an address that the interface does not have.
inline constexpr const char *kNoAddress = "[NONE SET]";

/// One PPP unit as the dialer knows it. A record with an empty pppoe_name is an empty slot.
struct link_info {
  std::string pppoe_name;     ///< interface name (up to 15 characters), only for point-to-point
  std::string pppoe_ip;       ///< IPv4 address as a dotted quad, or kNoAddress
  std::string gateway;        ///< point-to-point peer as a dotted quad, or kNoAddress
  int32_t txqueuelen = 0;     ///< 1000, 3 or 0 as read by link_queue_len
  uint64_t restart_time = 0;  ///< ms since the epoch of the last pppd restart; 0 for never
};

/// True when an address text holds an address ("[NONE SET]" and "" do not).
[[nodiscard]] bool link_has_address(const std::string &text);
/// True when the record names a PPP interface.
[[nodiscard]] bool link_is_ppp(const link_info &rec);

/// Opens the IPv4 datagram socket used for every interface query (close-on-exec). On failure
/// writes "No usable address families found.hwaddr_file" on standard error and yields an invalid
/// descriptor.
[[nodiscard]] unique_fd open_query_socket();

/// Clears rec and fills it from the kernel's view of the interface name through the query socket
/// sock. Returns -1 when the interface does not exist, 0 otherwise; a record that is not a
/// point-to-point interface (or a loopback) stays cleared.
[[nodiscard]] int link_fetch(int sock, const std::string &name, link_info &rec);

/// Transmit queue length of the interface as read from "ip link show" through sys: 1000, 3 or 0.
[[nodiscard]] int32_t link_queue_len(dialer_system &sys, const std::string &name);

}  // namespace kivo::multiple
