// Configuration files of deb and ipk packages (their control file "conffiles"), kept as dpkg keeps
// them whatever the app's flags say. The digest of each conffile as shipped is recorded in the
// version directory ("conffiles.sha256", lines "SHA256 NAME"). At unpacking, each conffile that
// stands at its place is moved aside before the extraction and settled afterwards against the
// digests shipped by the version whose files were on the node:
//   - untouched by the operator (its digest is the one shipped before): the new one is installed;
//   - changed by the operator, the new version ships it unchanged: the operator's stays;
//   - both changed: the operator's stays, the new one is written beside it (".dpkg-dist" for a
//     deb, "-opkg" for an ipk), WARN;
//   - deleted by the operator: it stays deleted (INFO);
//   - present before a first install (no version shipped it before) and no system package's:
//     kept when it differs, the new one written beside it (WARN).
// A removal removes a conffile only when it is as shipped; the others stay (INFO). Task processor
// thread, with the package list and the app's sub-list held.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kivo_package.h"

/// File name of the digests as shipped, in the version directory.
inline constexpr const char *KIVO_CONFFILES_DIGESTS = "conffiles.sha256";

/// The conffiles of PACKAGE (their names as the control file gives them, absolute), in order;
/// none for a kpkg.
[[nodiscard]] std::vector<std::string> kivo_conffiles_list(const kivo_package &package);
/// The digests as shipped recorded for PACKAGE: name -> lowercase hex SHA-256.
[[nodiscard]] std::map<std::string, std::string> kivo_conffiles_shipped(
    const kivo_package &package);

/// Before PACKAGE's data archive is extracted: moves each of its conffiles that is at its place
/// aside, beside it, so the extraction does not replace it. A copy moved aside by an earlier
/// attempt of the step is kept as the operator's.
void kivo_conffiles_before_unpack(const kivo_package &package);
/// After the extraction: records the digests as shipped and settles each conffile by the rules
/// above. PREVIOUS: the version whose files were on the node (none on a first install). At a
/// ROLLBACK (PACKAGE the version the task failed to replace, PREVIOUS the failed one), every
/// conffile becomes what it was before the task: the one the failed version replaced untouched is
/// PACKAGE's again, any other is the node's as it stands, one the node did not have stays gone,
/// and nothing is written beside.
void kivo_conffiles_after_unpack(const kivo_package &package, const kivo_package *previous,
                                 bool rollback = false);

/// How a removal treats the conffiles of the package it removes.
enum class kivo_conffile_removal {
  keep_all,       // an upgrade: the next version's unpacking settles them
  keep_changed,   // an uninstall: those as shipped go, the operator's stay
  abort_upgrade,  // the rollback of an upgrade: all stay, for the old version's unpacking
  abort_install,  // the rollback of a first install: only what the node had before stays
};
/// The conffiles of PACKAGE that a removal in MODE keeps: their paths in the path index's form
/// (installation path joined with the name). Logs INFO for each changed one kept. A rollback
/// removes what PACKAGE wrote beside the node's files, and a first install's puts back the files
/// its unpacking set aside.
[[nodiscard]] std::vector<std::string> kivo_conffiles_kept(const kivo_package &package,
                                                           kivo_conffile_removal mode);
