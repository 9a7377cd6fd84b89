// Triggers after a package's maintainer scripts, as dpkg runs them. On a root that holds a dpkg
// database, the triggers a deb declares in its control file "triggers" (activate, activate-await,
// activate-noawait) and the file triggers that system packages are interested in
// (var/lib/dpkg/triggers/File) for the paths a task installed or removed are activated with
// dpkg-trigger, and dpkg then processes whatever is pending (the interested packages' "postinst
// triggered"). Without a dpkg database, ldconfig runs after a task that touched a library
// directory. Failures are warnings: the package is installed all the same. Task processor thread.
#pragma once

#include <string>
#include <vector>

#include "kivo_package.h"

/// The names of the triggers that the control file "triggers" of PACKAGE activates (the
/// activate, activate-await and activate-noawait directives), in order, without repeats.
[[nodiscard]] std::vector<std::string> kivo_triggers_declared(const kivo_package &package);

/// The interest paths of ROOT's file triggers (var/lib/dpkg/triggers/File) that hold one of
/// PATHS (absolute, seen from ROOT): an interest in a directory covers everything below it.
[[nodiscard]] std::vector<std::string> kivo_triggers_file_matches(
    const std::string &root, const std::vector<std::string> &paths);

/// The triggers PACKAGE itself is interested in (its "triggers" file's interest, interest-await
/// and interest-noawait) that stand activated on a root with a dpkg database: by its own
/// activate directives, by a dpkg-trigger call still pending in the database (its scripts'), or,
/// for a file interest, by one of TOUCHED (host paths) below it. dpkg knows nothing of the app, so
/// the daemon runs the package's "postinst triggered" for them. Space-separated, in order; "" for
/// none.
[[nodiscard]] std::string kivo_triggers_own(const kivo_package &package,
                                            const std::vector<std::string> &touched);

/// After the last maintainer script of a task of PACKAGE (deb or ipk), which installed or removed
/// TOUCHED (host paths, as the installation path and file list form them): activates and
/// processes the triggers above on a root with a dpkg database, else runs ldconfig when one of
/// TOUCHED lies in a library directory. Output is logged like a script's; failures are WARN.
void kivo_triggers_run(const kivo_package &package, const std::vector<std::string> &touched);

/// The host paths PACKAGE's file list names (installation path joined with each entry, in the
/// index's form); empty when the list cannot be read.
[[nodiscard]] std::vector<std::string> kivo_triggers_package_paths(const kivo_package &package);
