#include "kivo_relations.h"

#include <array>
#include <map>
#include <tuple>

#include "kivo_file.h"
#include "kivo_process.h"
#include "libkivo_log.h"

namespace {

std::string_view trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(" \t\r\n") + 1 - first);
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '+' || c == '-' || c == '_';
}

// Skips a bracketed group opened by OPEN at the front of S ("[amd64]", "<!nocheck>"); false when
// it is not closed.
bool skip_group(std::string_view &s, char open, char close) {
  if (s.empty() || s.front() != open) {
    return true;
  }
  const size_t end = s.find(close);
  if (end == std::string_view::npos) {
    return false;
  }
  s = trimmed(s.substr(end + 1));
  return true;
}

std::optional<kivo_relation_alternative> parse_alternative(std::string_view s) {
  s = trimmed(s);
  kivo_relation_alternative alt;
  size_t n = 0;
  while (n < s.size() && (name_char(s[n]) || s[n] == ':')) {
    ++n;
  }
  alt.name = std::string(s.substr(0, n));
  // The architecture qualifier (":any", ":native", ":amd64") does not change which name is meant.
  if (const size_t colon = alt.name.find(':'); colon != std::string::npos) {
    alt.name.resize(colon);
  }
  if (alt.name.empty()) {
    return std::nullopt;
  }
  s = trimmed(s.substr(n));
  if (!s.empty() && s.front() == '(') {
    const size_t close = s.find(')');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view inside = trimmed(s.substr(1, close - 1));
    size_t o = 0;
    while (o < inside.size() && (inside[o] == '<' || inside[o] == '>' || inside[o] == '=')) {
      ++o;
    }
    alt.op = std::string(inside.substr(0, o));
    alt.version = std::string(trimmed(inside.substr(o)));
    // The obsolete "<" and ">" mean "<=" and ">=", as dpkg reads them.
    if (alt.op == "<") {
      alt.op = "<=";
    } else if (alt.op == ">") {
      alt.op = ">=";
    }
    constexpr std::array<std::string_view, 5> ops = {"<<", "<=", "=", ">=", ">>"};
    bool known = false;
    for (std::string_view op : ops) {
      known = known || alt.op == op;
    }
    if (!known || alt.version.empty() || alt.version.find_first_of(" \t") != std::string::npos) {
      return std::nullopt;
    }
    s = trimmed(s.substr(close + 1));
  }
  if (!skip_group(s, '[', ']')) {
    return std::nullopt;
  }
  while (!s.empty() && s.front() == '<') {
    if (!skip_group(s, '<', '>')) {
      return std::nullopt;
    }
  }
  if (!s.empty()) {
    return std::nullopt;
  }
  return alt;
}

// The program that compares versions and its first arguments.
std::vector<std::string> comparer() {
  for (const char *dpkg : {"/usr/bin/dpkg", "/bin/dpkg"}) {
    if (kivo_path_exists(dpkg, true)) {
      return {dpkg, "--compare-versions"};
    }
  }
  for (const char *opkg : {"/usr/bin/opkg", "/bin/opkg"}) {
    if (kivo_path_exists(opkg, true)) {
      return {opkg, "compare-versions"};
    }
  }
  return {};
}

// Comparisons already made within one weighing: many packages ask for the same library version.
using compare_cache = std::map<std::tuple<std::string, std::string, std::string>, int>;

int compare(const std::string &a, const std::string &op, const std::string &b,
            compare_cache *cache) {
  if (cache == nullptr) {
    return kivo_version_compare(a, op, b);
  }
  auto key = std::make_tuple(a, op, b);
  if (const auto it = cache->find(key); it != cache->end()) {
    return it->second;
  }
  const int result = kivo_version_compare(a, op, b);
  cache->emplace(std::move(key), result);
  return result;
}

bool met_by(const kivo_relation_alternative &alt, const kivo_relation_target &target,
            compare_cache *cache) {
  if (alt.name == target.name &&
      (alt.op.empty() || compare(target.version, alt.op, alt.version, cache) == 1)) {
    return true;
  }
  if (target.provides.empty()) {
    return false;
  }
  const auto provided = kivo_relations_parse(target.provides);
  if (!provided) {
    return false;
  }
  for (const kivo_relation &p : *provided) {
    for (const kivo_relation_alternative &v : p.alternatives) {
      if (v.name != alt.name) {
        continue;
      }
      if (alt.op.empty() || (v.op == "=" && compare(v.version, alt.op, alt.version, cache) == 1)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<std::vector<kivo_relation>> kivo_relations_parse(std::string_view value,
                                                               std::string *bad) {
  std::vector<kivo_relation> relations;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view part = trimmed(value.substr(0, comma));
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    if (part.empty()) {
      continue;
    }
    kivo_relation relation;
    relation.text = std::string(part);
    std::string_view rest = part;
    while (true) {
      const size_t bar = rest.find('|');
      auto alt = parse_alternative(rest.substr(0, bar));
      if (!alt) {
        if (bad != nullptr) {
          *bad = relation.text;
        }
        return std::nullopt;
      }
      relation.alternatives.push_back(std::move(*alt));
      if (bar == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(bar + 1);
    }
    relations.push_back(std::move(relation));
  }
  return relations;
}

int kivo_version_compare(const std::string &a, const std::string &op, const std::string &b) {
  std::vector<std::string> argv = comparer();
  if (argv.empty()) {
    KLOG_ERROR("cannot compare versions %s %s %s: neither dpkg nor opkg is installed", a.c_str(),
               op.c_str(), b.c_str());
    return -1;
  }
  argv.insert(argv.end(), {a, op, b});
  const kivo_process_result r = kivo_process_run(argv, std::vector<std::string>{}, 30, {}, 1, 512);
  if (r.how == kivo_process_result::outcome::exited && (r.value == 0 || r.value == 1)) {
    return r.value == 0 ? 1 : 0;
  }
  KLOG_ERROR("cannot compare versions %s %s %s: %s", a.c_str(), op.c_str(), b.c_str(),
             libkivo_log_peer_text(r.output).c_str());
  return -1;
}

bool kivo_relation_met_by(const kivo_relation_alternative &alt,
                          const kivo_relation_target &target) {
  return met_by(alt, target, nullptr);
}

int kivo_relations_check(const kivo_control_relations &control,
                         const std::vector<kivo_relation_target> &installed, std::string *message) {
  compare_cache cache;
  for (const std::string *field : {&control.pre_depends, &control.depends}) {
    std::string bad;
    const auto relations = kivo_relations_parse(*field, &bad);
    if (!relations) {
      *message = "Unmet dependency: " + bad;
      return -1;
    }
    for (const kivo_relation &r : *relations) {
      bool met = false;
      for (const kivo_relation_alternative &alt : r.alternatives) {
        for (const kivo_relation_target &t : installed) {
          met = met || met_by(alt, t, &cache);
        }
      }
      if (!met) {
        *message = "Unmet dependency: " + r.text;
        return -1;
      }
    }
  }
  for (const std::string *field : {&control.conflicts, &control.breaks}) {
    // A field that does not parse names nothing it could be weighed against.
    const auto relations = kivo_relations_parse(*field);
    if (!relations) {
      continue;
    }
    for (const kivo_relation &r : *relations) {
      for (const kivo_relation_alternative &alt : r.alternatives) {
        for (const kivo_relation_target &t : installed) {
          if (t.name != control.self && met_by(alt, t, &cache)) {
            *message = "Conflicts with " + t.name + " " + t.version;
            return -1;
          }
        }
      }
    }
  }
  return 0;
}
