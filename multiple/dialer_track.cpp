#include "dialer_track.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dialer_route.h"

namespace kivo::multiple {

namespace {

constexpr size_t kEchoSize = 16;  // ICMP header and an 8-byte payload

double monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

/// A raw ICMP socket that sends through name from source only and sees only echo replies. Invalid
/// when it cannot be made.
unique_fd open_probe_socket(const probe_target &target) {
  unique_fd fd(socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  icmp_filter filter{~(1U << ICMP_ECHOREPLY)};
  if (!fd || inet_pton(AF_INET, target.source.c_str(), &src.sin_addr) != 1 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, target.name.c_str(),
                 static_cast<socklen_t>(target.name.size())) != 0 ||
      bind(fd.get(), reinterpret_cast<const sockaddr *>(&src), sizeof(src)) != 0 ||
      setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof(filter)) != 0) {
    const int err = errno != 0 ? errno : EINVAL;
    fd.reset();
    errno = err;
    return {};
  }
  return fd;
}

/// True when the datagram (IP header included) is an echo reply with id and seq from one of hosts.
bool is_our_reply(const unsigned char *buf, size_t len, uint16_t id, uint16_t seq,
                  const std::vector<in_addr> &hosts) {
  if (len < sizeof(iphdr)) {
    return false;
  }
  iphdr ip{};
  std::memcpy(&ip, buf, sizeof(ip));
  const size_t ihl = static_cast<size_t>(ip.ihl) * 4;
  if (len < ihl + 8) {
    return false;
  }
  const unsigned char *icmp = buf + ihl;
  if (icmp[0] != ICMP_ECHOREPLY || (icmp[4] << 8 | icmp[5]) != id ||
      (icmp[6] << 8 | icmp[7]) != seq) {
    return false;
  }
  for (const in_addr &h : hosts) {
    if (h.s_addr == ip.saddr) {
      return true;
    }
  }
  return false;
}

bool is_live(const link_info &rec) {
  return link_is_ppp(rec) && link_has_address(rec.pppoe_ip) && link_has_address(rec.gateway);
}

/// Brings info.held_out in line with the down marks: the down links are held out unless every live
/// link is down, when none is (a route over dead links loses nothing more than no route). True
/// when it changed.
bool refresh_held_out(dialer_system &sys, dialer_worker_info &info) {
  unsigned live = 0;
  unsigned down = 0;
  for (unsigned k = 0; k < kDialerUnits; ++k) {
    if (is_live(info.g_ok_array_info[k])) {
      live++;
      down += info.tracked[k].down ? 1 : 0;
    }
  }
  const bool all_down = live > 0 && down == live;
  if (all_down && !info.all_down_logged) {
    sys.log(dialer_format("every link is down: the default route keeps all %u of them", live));
  }
  info.all_down_logged = all_down;
  bool changed = false;
  for (unsigned k = 0; k < kDialerUnits; ++k) {
    const bool hold = !all_down && info.tracked[k].down;
    changed = changed || hold != info.held_out[k];
    info.held_out[k] = hold;
  }
  return changed;
}

/// Writes the state file next to its final name, makes it durable, then renames it into place.
void write_state(dialer_system &sys, const dialer_worker_info &info) {
  const std::string text = dialer_track_state_json(info);
  const std::string tmp = info.state_path + ".new";
  bool replaced = false;
  unique_fd fd = dialer_create_fresh(tmp.c_str(), replaced);
  size_t done = 0;
  while (fd && done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!fd || done != text.size() || fsync(fd.get()) != 0 ||
      rename(tmp.c_str(), info.state_path.c_str()) != 0) {
    sys.log(dialer_format("could not write %s: %s", info.state_path.c_str(), std::strerror(errno)));
    (void)unlink(tmp.c_str());
  }
}

void note_link(track_link &t, const link_info &rec) {
  t.name = rec.pppoe_name;
  t.address = rec.pppoe_ip;
  t.peer = rec.gateway;
}

/// One probe round over the live known links.
void track_round(dialer_system &sys, dialer_worker_info &info) {
  std::vector<probe_target> targets;
  std::vector<unsigned> units;
  for (unsigned k = 0; k < kDialerUnits; ++k) {
    const link_info &rec = info.g_ok_array_info[k];
    if (is_live(rec)) {
      targets.push_back({rec.pppoe_name, rec.pppoe_ip});
      units.push_back(k);
    }
  }
  if (targets.empty()) {
    return;
  }
  std::vector<probe_answer> answers;
  sys.probe(targets, info.track.hosts, info.track.timeout_s * 1000U, answers);
  answers.resize(targets.size());
  const uint64_t now = sys.now_ms();
  bool changed = false;
  bool moved = false;
  for (size_t i = 0; i < units.size(); ++i) {
    track_link &t = info.tracked[units[i]];
    const probe_answer &a = answers[i];
    changed = changed || !t.probed || t.last_ok != a.ok || t.address != targets[i].source;
    note_link(t, info.g_ok_array_info[units[i]]);
    if (a.error != 0 && a.error != t.probe_error) {
      sys.log(
          dialer_format("%s: cannot probe through it: %s", t.name.c_str(), std::strerror(a.error)));
    }
    t.probe_error = a.error;
    t.probed = true;
    t.last_ok = a.ok;
    t.rtt_ms = a.ok ? a.rtt_ms : -1;
    t.fails = a.ok ? 0 : t.fails + 1;
    t.answers = a.ok ? t.answers + 1 : 0;
    if (!t.down && t.fails >= info.track.down) {
      t.down = true;
      t.down_since_ms = now;
      t.changed_ms = now;
      moved = true;
      sys.log(dialer_format("%s down: no answer from %s for %u rounds", t.name.c_str(),
                            dialer_track_hosts(info.track.hosts).c_str(), t.fails));
    } else if (t.down && t.answers >= info.track.up) {
      t.down = false;
      t.changed_ms = now;
      moved = true;
      sys.log(dialer_format("%s up", t.name.c_str()));
    }
  }
  if (moved && refresh_held_out(sys, info)) {
    dialer_route_rebuild(sys, info);
  }
  if (changed || moved) {
    write_state(sys, info);
  }
  sys.log_flush();
}

void append_text(std::string &out, const char *key, const std::string &value) {
  // Interface names and dotted quads need no escaping; anything else is dropped.
  std::string clean;
  for (char c : value) {
    if (c >= 0x20 && c != '"' && c != '\\' && static_cast<unsigned char>(c) < 0x7f) {
      clean += c;
    }
  }
  out += dialer_format("\"%s\": \"%s\", ", key, clean.c_str());
}

}  // namespace

uint16_t dialer_icmp_checksum(const unsigned char *data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) {
    sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  }
  if (len % 2 != 0) {
    sum += static_cast<uint32_t>(data[len - 1] << 8);
  }
  while (sum >> 16 != 0) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

std::string dialer_track_hosts(const std::vector<std::string> &hosts) {
  std::string out;
  for (const std::string &h : hosts) {
    out += (out.empty() ? "" : ",") + h;
  }
  return out;
}

int dialer_track_parse_hosts(const char *text, std::vector<std::string> &hosts) {
  hosts.clear();
  std::string all = text;
  size_t start = 0;
  for (;;) {
    const size_t comma = all.find(',', start);
    const std::string host = all.substr(start, comma - start);
    in_addr addr{};
    if (hosts.size() == kTrackMaxHosts || inet_pton(AF_INET, host.c_str(), &addr) != 1) {
      hosts.clear();
      return -1;
    }
    hosts.push_back(host);
    if (comma == std::string::npos) {
      return 0;
    }
    start = comma + 1;
  }
}

void dialer_probe_round(const std::vector<probe_target> &targets,
                        const std::vector<std::string> &hosts, unsigned timeout_ms,
                        std::vector<probe_answer> &answers) {
  answers.assign(targets.size(), probe_answer{});
  std::vector<in_addr> addrs;
  for (const std::string &h : hosts) {
    in_addr a{};
    if (inet_pton(AF_INET, h.c_str(), &a) == 1) {
      addrs.push_back(a);
    }
  }
  // Every socket of the process sees the replies to its own address only; id and sequence
  // tell this round's replies from a late one of the round before.
  static uint16_t round = 0;
  const uint16_t id = static_cast<uint16_t>(getpid());
  const uint16_t seq = ++round;
  std::vector<unique_fd> socks;
  std::vector<pollfd> polls;
  std::vector<size_t> owner;
  std::vector<double> sent;  // when each polled socket's echoes went out
  const double start = monotonic_ms();
  for (size_t i = 0; i < targets.size(); ++i) {
    errno = 0;
    unique_fd fd = open_probe_socket(targets[i]);
    if (!fd) {
      answers[i].error = errno;
      continue;
    }
    const double sent_at = monotonic_ms();
    for (const in_addr &dst : addrs) {
      unsigned char echo[kEchoSize] = {ICMP_ECHO,
                                       0,
                                       0,
                                       0,
                                       static_cast<unsigned char>(id >> 8),
                                       static_cast<unsigned char>(id & 0xff),
                                       static_cast<unsigned char>(seq >> 8),
                                       static_cast<unsigned char>(seq & 0xff)};
      const uint16_t sum = dialer_icmp_checksum(echo, sizeof(echo));
      echo[2] = static_cast<unsigned char>(sum >> 8);
      echo[3] = static_cast<unsigned char>(sum & 0xff);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = dst;
      (void)sendto(fd.get(), echo, sizeof(echo), 0, reinterpret_cast<const sockaddr *>(&to),
                   sizeof(to));
    }
    polls.push_back({fd.get(), POLLIN, 0});
    owner.push_back(i);
    sent.push_back(sent_at);
    socks.push_back(std::move(fd));
  }
  size_t waiting = polls.size();
  while (waiting > 0) {
    const double left = start + timeout_ms - monotonic_ms();
    if (left <= 0) {
      break;
    }
    const int n = poll(polls.data(), polls.size(), static_cast<int>(left) + 1);
    if (n < 0 && errno != EINTR) {
      break;
    }
    for (size_t p = 0; p < polls.size() && n > 0; ++p) {
      if ((polls[p].revents & POLLIN) == 0) {
        continue;
      }
      unsigned char buf[256];
      ssize_t got;
      while ((got = recv(polls[p].fd, buf, sizeof(buf), 0)) > 0) {
        probe_answer &a = answers[owner[p]];
        if (!a.ok && is_our_reply(buf, static_cast<size_t>(got), id, seq, addrs)) {
          a.ok = true;
          a.rtt_ms = monotonic_ms() - sent[p];
          polls[p].fd = -1;  // answered: poll no longer looks at it
          waiting--;
          break;
        }
      }
    }
  }
}

void dialer_track_pause(dialer_system &sys, dialer_worker_info &info, unsigned ms) {
  if (!info.track.enabled()) {
    sys.pause_ms(ms);
    return;
  }
  const uint64_t interval_ms = info.track.interval_s * 1000ULL;
  uint64_t now = sys.now_ms();
  const uint64_t end = now + ms;
  for (;;) {
    if (info.next_round_ms > now + interval_ms) {
      info.next_round_ms = now;  // the wall clock was set back
    }
    if (now >= info.next_round_ms) {
      // Rounds keep their own beat; one that ran late starts the beat again from now.
      info.next_round_ms = info.next_round_ms + interval_ms > now ? info.next_round_ms + interval_ms
                                                                  : now + interval_ms;
      track_round(sys, info);
      now = sys.now_ms();
    }
    if (now >= end) {
      return;
    }
    // A round as long as the interval leaves the next one due at once.
    if (now < info.next_round_ms) {
      sys.pause_ms(
          static_cast<unsigned>((end < info.next_round_ms ? end : info.next_round_ms) - now));
      now = sys.now_ms();
    }
  }
}

void dialer_track_scan(dialer_system &sys, dialer_worker_info &info, const link_table &current) {
  if (!info.track.enabled()) {
    return;
  }
  const uint64_t now = sys.now_ms();
  bool changed = false;
  for (unsigned k = 0; k < kDialerUnits; ++k) {
    track_link &t = info.tracked[k];
    const link_info &rec = current[k];
    if (link_is_ppp(rec)) {
      if (!t.present) {
        sys.log(dialer_format("%s tracked", rec.pppoe_name.c_str()));
        t.present = true;
        t.gone_since_ms = 0;
        t.tidied = false;
        t.changed_ms = now;
        changed = true;
      }
      changed = changed || t.address != rec.pppoe_ip || t.peer != rec.gateway;
      note_link(t, rec);
      continue;
    }
    if (t.present) {
      sys.log(dialer_format("%s gone", t.name.c_str()));
      t = track_link{t.name, t.address, t.peer};
      t.gone_since_ms = now;
      t.changed_ms = now;
      changed = true;
    } else if (t.gone_since_ms != 0 && !t.tidied && now >= t.gone_since_ms + kTrackTidyMs) {
      // By number: a rewrite since the link went (another link appeared) may have dropped its
      // name from the table-name file already, and ip knows a table by name only from there.
      const unsigned table = 10 * (k + 1);
      sys.log(dialer_format("%s gone for 10 minutes: its routes, rule and rt_tables line removed",
                            t.name.c_str()));
      sys.run(dialer_format("ip route flush table %u", table));
      sys.run(dialer_format("ip rule del table %u", table));
      // The rewrite this cycle writes lines for the links present only.
      info.rewrite = true;
      t = track_link{};
      t.tidied = true;
      changed = true;
    }
  }
  if (refresh_held_out(sys, info)) {
    info.routes_changed = true;
  }
  if (changed) {
    write_state(sys, info);
  }
}

bool dialer_track_restart_due(const dialer_worker_info &info, unsigned k, uint64_t now_ms) {
  const track_link &t = info.tracked[k];
  return info.track.enabled() && t.down &&
         now_ms >= t.down_since_ms + static_cast<uint64_t>(info.track.restart_s) * 1000U;
}

std::string dialer_track_state_json(const dialer_worker_info &info) {
  std::string out = "{\"hosts\": [";
  for (size_t i = 0; i < info.track.hosts.size(); ++i) {
    out += (i == 0 ? "\"" : ", \"") + info.track.hosts[i] + "\"";
  }
  out += "], \"links\": [";
  bool first = true;
  for (const track_link &t : info.tracked) {
    if (!t.present && t.gone_since_ms == 0) {
      continue;
    }
    out += first ? "\n  {" : ",\n  {";
    first = false;
    append_text(out, "name", t.name);
    append_text(out, "address", t.address);
    append_text(out, "peer", t.peer);
    out += dialer_format("\"state\": \"%s\", ", !t.present ? "gone" : t.down ? "down" : "up");
    out += dialer_format("\"last_probe\": \"%s\", ", !t.probed   ? "none"
                                                     : t.last_ok ? "answered"
                                                                 : "no answer");
    out += t.rtt_ms >= 0 ? dialer_format("\"rtt_ms\": %.3f, ", t.rtt_ms) : "\"rtt_ms\": null, ";
    out += dialer_format("\"changed_ms\": %llu}", static_cast<unsigned long long>(t.changed_ms));
  }
  out += first ? "]}\n" : "\n]}\n";
  return out;
}

}  // namespace kivo::multiple
