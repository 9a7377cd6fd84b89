#include "kivo_conffiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "kivo_app.h"
#include "kivo_file.h"
#include "kivo_hash.h"
#include "kivo_path_index.h"
#include "kivo_step.h"
#include "kivo_system_packages.h"
#include "libkivo_log.h"

namespace {

// Where a conffile waits beside its place while the data archive is extracted.
constexpr const char *kAside = ".kivo-conffile";

bool has_conffiles(const kivo_package &package) {
  return package.package_type == KIVO_PACKAGE_TYPE_DEB ||
         package.package_type == KIVO_PACKAGE_TYPE_IPK;
}

// The place of the conffile NAME of PACKAGE on the node; none for a name that leaves it.
std::optional<std::string> place(const kivo_package &package, const std::string &name) {
  if (kivo_has_control(name)) {
    return std::nullopt;
  }
  return kivo_path_index_key(package.installation_path.value_or(""), name);
}

bool present(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A conffile at its place: its directory resolved beneath the installation path and its name
// there. What is done to it (set aside, put back, removed) is done by name in that directory, so
// a link swapped in on the way never leads it out of the installation path.
struct conffile_at {
  std::string path;  // the place on the node, as the log names it
  kivo::unique_fd dir;
  std::string base;
  [[nodiscard]] bool present(const std::string &suffix = "") const {
    struct stat st {};
    return fstatat(dir.get(), (base + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  bool move(const std::string &from, const std::string &to) const {
    if (renameat(dir.get(), (base + from).c_str(), dir.get(), (base + to).c_str()) != 0) {
      KLOG_ERROR("cannot move %s%s to %s%s: %s", path.c_str(), from.c_str(), path.c_str(),
                 to.c_str(), strerror(errno));
      return false;
    }
    return true;
  }
  void remove(const std::string &suffix = "") const {
    (void)unlinkat(dir.get(), (base + suffix).c_str(), 0);
  }
};

// The conffile NAME of PACKAGE beneath ROOT, its installation path; none for a name that leaves
// it or whose directory is not there (nothing of it can be).
std::optional<conffile_at> locate(const kivo_root &root, const kivo_package &package,
                                  const std::string &name) {
  auto path = place(package, name);
  if (!path || !root) {
    return std::nullopt;
  }
  conffile_at at{std::move(*path), kivo::unique_fd(), std::string()};
  at.dir = kivo_parent_beneath(root, name, at.base);
  if (!at.dir || at.base.empty()) {
    if (errno == EXDEV || errno == ELOOP) {
      KLOG_ERROR("conffile %s skipped: the path leads through a link out of its installation path",
                 at.path.c_str());
    }
    return std::nullopt;
  }
  return at;
}

kivo_root install_root(const kivo_package &package) {
  return kivo_root_open(package.installation_path.value_or(""));
}

// The SHA-256 of the file at PATH (links followed), or "" when it cannot be read.
std::string digest(const std::string &path) {
  if (!kivo_path_exists(path, true)) {
    return "";
  }
  char sum[65] = "";
  return kivo_sha256(path.c_str(), sum) == 0 ? std::string(sum) : std::string();
}

// The name a new conffile gets beside the operator's.
std::string beside(const kivo_package &package, const std::string &path) {
  return path + (package.package_type == KIVO_PACKAGE_TYPE_IPK ? "-opkg" : ".dpkg-dist");
}

// Whether the node's own package database (not the daemon's apps) lists PATH, a host path.
bool system_owned(const std::string &path) {
  return !kivo_system_packages_owners(kivo_system_root(), {path}).empty();
}

// The package of the installed version of APP, or none. The caller holds the package list; the
// app list is taken here.
const kivo_package *installed_package(const std::string &app) {
  if (!kivo_app_list) {
    return nullptr;
  }
  std::lock_guard lk(kivo_app_list->mutex);
  const kivo_app *a = kivo_app_find_by_name(app.c_str(), false);
  return a != nullptr ? a->package : nullptr;
}

}  // namespace

std::vector<std::string> kivo_conffiles_list(const kivo_package &package) {
  std::vector<std::string> names;
  if (!has_conffiles(package)) {
    return names;
  }
  std::ifstream in(kivo_step_path(kivo_package_get_path, &package) + "/control/conffiles");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    std::string name;
    while (words >> word) {
      name = word;
    }
    // "remove-on-upgrade NAME" names a conffile the new version no longer ships.
    if (name.starts_with('/') && line.find("remove-on-upgrade") == std::string::npos) {
      names.push_back(name);
    }
  }
  return names;
}

std::map<std::string, std::string> kivo_conffiles_shipped(const kivo_package &package) {
  std::map<std::string, std::string> sums;
  std::ifstream in(kivo_step_path(kivo_package_get_path, &package) + "/" + KIVO_CONFFILES_DIGESTS);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space == 64) {
      sums[line.substr(space + 1)] = line.substr(0, space);
    }
  }
  return sums;
}

void kivo_conffiles_before_unpack(const kivo_package &package) {
  const kivo_root root = install_root(package);
  for (const auto &name : kivo_conffiles_list(package)) {
    const auto at = locate(root, package, name);
    if (!at || at->present(kAside) || !at->present()) {
      continue;
    }
    if (at->move("", kAside)) {
      KLOG_DEBUG("conffile %s set aside for the unpacking", at->path.c_str());
    }
  }
}

void kivo_conffiles_after_unpack(const kivo_package &package, const kivo_package *previous,
                                 bool rollback) {
  const std::vector<std::string> names = kivo_conffiles_list(package);
  if (names.empty()) {
    return;
  }
  const std::map<std::string, std::string> before = previous != nullptr
                                                        ? kivo_conffiles_shipped(*previous)
                                                        : std::map<std::string, std::string>();
  std::string record;
  const kivo_root root = install_root(package);
  for (const auto &name : names) {
    if (!place(package, name)) {
      KLOG_WARN("conffile %s of %s skipped: not a path inside its installation path",
                kivo_escaped(name).c_str(), package.app_name.c_str());
      continue;
    }
    const auto at = locate(root, package, name);
    if (!at) {
      continue;
    }
    const std::string &path = at->path;
    const std::string shipped = digest(path);
    if (!shipped.empty()) {
      record += shipped + " " + name + "\n";
    }
    const auto old = before.find(name);
    const bool known = old != before.end();
    if (!at->present(kAside)) {
      if ((known || rollback) && at->present()) {
        // It was shipped before and is gone: the operator deleted it.
        KLOG_INFO("conffile %s was deleted by the operator and stays deleted", path.c_str());
        at->remove();
      }
      continue;
    }
    const std::string current = digest(path + kAside);
    if (current == shipped || (known && current == old->second)) {
      at->remove(kAside);  // untouched (or as the new version ships it): the new one stays
      continue;
    }
    if (rollback || (known && shipped == old->second)) {
      // At a rollback, whatever the failed version did not replace is the node's from before.
      KLOG_INFO("conffile %s changed by the operator is kept", path.c_str());
      at->move(kAside, "");
      continue;
    }
    if (!known && system_owned(path)) {
      KLOG_WARN("conffile %s belongs to a system package: replaced", path.c_str());
      at->remove(kAside);
      continue;
    }
    const std::string dist = beside(package, "");
    if (at->move("", dist) && at->move(kAside, "")) {
      KLOG_WARN("conffile %s %s: kept, the version of %s %s is in %s%s", path.c_str(),
                known ? "changed by the operator and by the package" : "was there before",
                package.app_name.c_str(), package.version.c_str(), path.c_str(), dist.c_str());
    }
  }
  const std::string file =
      kivo_step_path(kivo_package_get_path, &package) + "/" + KIVO_CONFFILES_DIGESTS;
  if (kivo_file_replace(file.c_str(), record) != 0) {
    KLOG_ERROR("cannot record the conffile digests of %s %s", package.app_name.c_str(),
               package.version.c_str());
  }
}

std::vector<std::string> kivo_conffiles_kept(const kivo_package &package,
                                             kivo_conffile_removal mode) {
  using removal = kivo_conffile_removal;
  std::vector<std::string> kept;
  const std::vector<std::string> names = kivo_conffiles_list(package);
  const std::map<std::string, std::string> sums =
      names.empty() ? std::map<std::string, std::string>() : kivo_conffiles_shipped(package);
  const bool abort = mode == removal::abort_upgrade || mode == removal::abort_install;
  // At the rollback of an upgrade, a conffile the installed version does not have is the failed
  // version's own: it goes unless the operator changed it.
  std::optional<std::set<std::string>> old_names;
  if (mode == removal::abort_upgrade) {
    if (const kivo_package *old = installed_package(package.app_name);
        old != nullptr && old != &package) {
      const std::vector<std::string> list = kivo_conffiles_list(*old);
      old_names.emplace(list.begin(), list.end());
    }
  }
  const kivo_root root = abort ? install_root(package) : kivo_root();
  for (const auto &name : names) {
    const auto path = place(package, name);
    if (!path) {
      continue;
    }
    const auto sum = sums.find(name);
    const bool own = old_names && old_names->count(name) == 0;
    if (abort) {
      const auto at = locate(root, package, name);
      const std::string dist = beside(package, "");
      if (at && sum != sums.end() && digest(*path + dist) == sum->second) {
        // The version the task failed to install takes back what it wrote beside the node's
        // file.
        at->remove(dist);
      }
      if (mode == removal::abort_install && at && at->present(kAside)) {
        // The unpacking was cut short: the file set aside is the one the node had before.
        if (at->move(kAside, "")) {
          KLOG_INFO("conffile %s put back as it was before the install", path->c_str());
          kept.push_back(*path);
        }
        continue;
      }
    }
    if (mode == removal::keep_changed || mode == removal::abort_install || own) {
      if (!present(*path) || (sum != sums.end() && digest(*path) == sum->second) ||
          (mode == removal::abort_install && sum == sums.end())) {
        continue;  // as shipped (or put there by the unpacking cut short): removed with the rest
      }
      KLOG_INFO("conffile %s changed by the operator is kept", path->c_str());
    }
    kept.push_back(*path);
  }
  return kept;
}
