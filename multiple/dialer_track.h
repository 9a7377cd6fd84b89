// Link tracking: every live link is probed through its own address with ICMP echoes, a link that
// stops answering leaves the multipath default route and comes back once it answers again, a
// link down for long gets its pppd restarted, and a link gone for 10 minutes is tidied away.
// Off (every function does what the untracked worker does) while no host is configured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dialer_state.h"
#include "dialer_system.h"

namespace kivo::multiple {

/// Most hosts --track takes.
inline constexpr size_t kTrackMaxHosts = 4;

/// Time a link must be gone before its table, rule and table-name line are removed, in ms.
inline constexpr uint64_t kTrackTidyMs = 600000;

/// Parses "A[,B...]" (1 to kTrackMaxHosts IPv4 addresses) into hosts. -1 for anything else.
[[nodiscard]] int dialer_track_parse_hosts(const char *text, std::vector<std::string> &hosts);

/// The Internet checksum (RFC 1071) of len bytes, as it goes into an ICMP or IPv4 header.
[[nodiscard]] uint16_t dialer_icmp_checksum(const unsigned char *data, size_t len);

/// The hosts separated by commas, as --track takes them.
[[nodiscard]] std::string dialer_track_hosts(const std::vector<std::string> &hosts);

/// Sends an ICMP echo to every host from each target's address through its interface (one raw
/// socket per target, all in flight together) and waits with one poll loop up to timeout_ms for
/// the answers. answers gets one entry per target; a target whose socket cannot be made or bound
/// gets no answer.
void dialer_probe_round(const std::vector<probe_target> &targets,
                        const std::vector<std::string> &hosts, unsigned timeout_ms,
                        std::vector<probe_answer> &answers);

/// The worker's pause of ms milliseconds. Tracking off: sys.pause_ms(ms) alone. Tracking on: the
/// probe rounds that fall due meanwhile are run; a link that leaves or comes back gets the default
/// route rebuilt at once and the state file rewritten.
void dialer_track_pause(dialer_system &sys, dialer_worker_info &info, unsigned ms);

/// After a cycle's scan (current: the table the cycle routes): notes links that appeared or went
/// away, removes the table's routes and the rule of a link gone for kTrackTidyMs and has the
/// table-name file rewritten without it. Keeps the held-out links in line and marks the routes
/// changed when they differ. Nothing while tracking is off.
void dialer_track_scan(dialer_system &sys, dialer_worker_info &info, const link_table &current);

/// True when tracking wants the pppd of unit k restarted: it has been down for the configured
/// time at now_ms.
[[nodiscard]] bool dialer_track_restart_due(const dialer_worker_info &info, unsigned k,
                                            uint64_t now_ms);

/// Text of the state file: every link tracking knows, with its name, address, peer, state, last
/// probe result, round-trip time and time of its last change.
[[nodiscard]] std::string dialer_track_state_json(const dialer_worker_info &info);

}  // namespace kivo::multiple
