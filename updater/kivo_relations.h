// Relations between packages as a deb's or an ipk's control file writes them (Depends,
// Pre-Depends, Conflicts, Breaks, Replaces): parsed here, their versions compared by dpkg
// (`dpkg --compare-versions`, or `opkg compare-versions` on a node without dpkg), so that epochs,
// "~" and revisions are ordered exactly as the package manager orders them. Any thread; no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// One alternative of a relation: "name[:arch] [(op version)]".
struct kivo_relation_alternative {
  std::string name;
  std::string op;  // "", "<<", "<=", "=", ">=" or ">>"
  std::string version;
};
/// One relation (one comma-separated part of a field): its alternatives and its text as written.
struct kivo_relation {
  std::string text;
  std::vector<kivo_relation_alternative> alternatives;
};

/// The relations of a field's VALUE; none when a part does not parse (its text in BAD, if given).
[[nodiscard]] std::optional<std::vector<kivo_relation>> kivo_relations_parse(
    std::string_view value, std::string *bad = nullptr);

/// Whether A OP B holds for two Debian versions (OP as in relations, or lt le eq ge gt): 1 yes,
/// 0 no, -1 when it cannot be decided (no comparing tool, or a version it refuses; logged).
[[nodiscard]] int kivo_version_compare(const std::string &a, const std::string &op,
                                       const std::string &b);

/// Something installed that relations are weighed against: a system package or an app.
struct kivo_relation_target {
  std::string name;
  std::string version;
  std::string provides;  // a Provides field's value, may be empty
};

/// Whether ALT is met by TARGET: its name and version, or a name TARGET provides (a versioned
/// ALT only by a provision "name (= version)" that meets it, as dpkg decides).
[[nodiscard]] bool kivo_relation_met_by(const kivo_relation_alternative &alt,
                                        const kivo_relation_target &target);

/// The relations of CONTROL_FIELDS' package (name SELF) against INSTALLED: every part of
/// Pre-Depends and Depends needs one alternative met, no part of Conflicts or Breaks may be met by
/// a target other than SELF itself. 0; -1 with MESSAGE "Unmet dependency: RELATION" or
/// "Conflicts with PKG VERSION" (RELATION as the field writes it).
struct kivo_control_relations {
  std::string self;
  std::string pre_depends;
  std::string depends;
  std::string conflicts;
  std::string breaks;
};
[[nodiscard]] int kivo_relations_check(const kivo_control_relations &control,
                                       const std::vector<kivo_relation_target> &installed,
                                       std::string *message);
