// The node's own package database (dpkg's or opkg's) under a root: which system package lists
// a path, and which packages are installed at which version. Read from the files each time it is
// asked and kept nowhere: a task reads it in its checks and its removal, an idle daemon holds none
// of it. A listed path "/P" is the file ROOT + "/P"; paths are compared in the form of the
// installed-path index (kivo_path_index_key). Any thread; no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

/// Where a database lies under a root.
struct kivo_system_db {
  enum class kind { dpkg, opkg };
  kind type = kind::dpkg;
  std::string status;  // the status file
  std::string info;    // the directory of the PACKAGE.list files
};

/// The database under ROOT ("" is "/"): dpkg's var/lib/dpkg, else opkg's usr/lib/opkg or
/// var/lib/opkg; none when ROOT holds no status file.
[[nodiscard]] std::optional<kivo_system_db> kivo_system_packages_find(const std::string &root);

/// The root the daemon installs under: the install path option, "/" when it is empty.
[[nodiscard]] std::string kivo_system_root();
/// ROOT's dpkg administrative directory, ROOT/var/lib/dpkg.
[[nodiscard]] std::string kivo_system_dpkg_admindir(const std::string &root);
/// Whether ROOT holds a dpkg database: ROOT/var/lib/dpkg/status is a regular file.
[[nodiscard]] bool kivo_system_has_dpkg_database(const std::string &root);

/// The fields of a control file or of one stanza of a status file, in order: names as written,
/// values without surrounding blanks, continuation lines joined with "\n".
using kivo_control_fields = std::vector<std::pair<std::string, std::string>>;
/// Splits TEXT into its stanzas (separated by blank lines).
[[nodiscard]] std::vector<kivo_control_fields> kivo_control_parse(std::string_view text);
/// The value of NAME (without regard to case) in FIELDS, or "".
[[nodiscard]] std::string kivo_control_get(const kivo_control_fields &fields,
                                           std::string_view name);
/// The first stanza of the control file FILE; empty when it cannot be read.
[[nodiscard]] kivo_control_fields kivo_control_read(const std::string &file);

/// One package of a status file.
struct kivo_system_package {
  std::string name;
  std::string version;
  std::string architecture;
  std::string provides;    // as the status file writes it
  bool installed = false;  // its state is "installed" and it needs no reinstallation
};
/// The packages of the status file of ROOT's database; empty without one.
[[nodiscard]] std::vector<kivo_system_package> kivo_system_packages_list(const std::string &root);

/// The system package that lists each of KEYS (paths in the index's form, ROOT included), read
/// from every PACKAGE.list of ROOT's database in one pass: key -> package (the list's name, with
/// its ":ARCH" when dpkg wrote one). Keys nobody lists are absent.
[[nodiscard]] std::unordered_map<std::string, std::string> kivo_system_packages_owners(
    const std::string &root, const std::vector<std::string> &keys);
