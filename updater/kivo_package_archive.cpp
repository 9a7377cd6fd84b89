#include "kivo_package_archive.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_archive.h"
#include "kivo_common.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_package_signature.h"
#include "kivo_step.h"
#include "kivo_task_system.h"
#include "libkivo_log.h"

namespace {

using dir_ptr = kivo::c_handle<DIR, closedir>;

// Empties the version directory DIR of whatever an earlier extraction left there (a link planted
// by a refused package would carry the next extraction elsewhere), keeping the package record,
// the manifest as served and its signature, the package file and the file list (the removal of an
// installed version reads it).
void clear_version_dir(const std::string &dir, const kivo_package &package) {
  dir_ptr d(opendir(dir.c_str()));
  if (!d) {
    return;
  }
  std::vector<std::string> names;
  while (const dirent *e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != KIVO_PACKAGE_INFO_FILE && name != "file_list.txt" &&
        name != KIVO_PACKAGE_CREATED_FILE && name != KIVO_PACKAGE_MANIFEST_FILE &&
        name != KIVO_PACKAGE_SIGNATURE_FILE && (!package.filename || name != *package.filename)) {
      names.push_back(name);
    }
  }
  for (const std::string &name : names) {
    if (kivo_remove_tree_at(dirfd(d.get()), name.c_str()) != 0) {
      KLOG_WARN("cannot remove %s/%s: %s", dir.c_str(), kivo_escaped(name).c_str(),
                strerror(errno));
    }
  }
}

}  // namespace

int unpack_package_file(kivo_package *package, std::string *unsafe_name) {
  if (package == nullptr) {
    KLOG_ERROR("package is NULL");
    return -1;
  }
  const std::string file = kivo_step_path(kivo_package_get_package_file, package);
  const std::string dir = kivo_step_path(kivo_package_get_path, package);
  if (!kivo_path_exists(file, true)) {
    KLOG_ERROR("package file not exist");
    return -1;
  }
  clear_version_dir(dir, *package);
  switch (package->package_type) {
    case KIVO_PACKAGE_TYPE_KPKG: {
      // The inner archives can be extracted again from the package file: no sync of their own.
      const int result = kivo_decompress(dir.c_str(), file.c_str(), unsafe_name,
                                         kivo_task_stop_requested, {.durable = false});
      if (result != 0) {
        KLOG_ERROR("Failed to unpack package file");
        if (result == KIVO_ARCHIVE_UNSAFE) {
          clear_version_dir(dir, *package);
          return -2;
        }
        return -1;
      }
      package->data_file = dir + "/data.tar";
      package->control_file = dir + "/control.tar";
      break;
    }
    case KIVO_PACKAGE_TYPE_DEB:
    case KIVO_PACKAGE_TYPE_IPK: {
      auto data = kivo_decompress_specify_file(file.c_str(), "data.tar", dir.c_str(), false);
      if (!data) {
        KLOG_ERROR("Failed to unpack package file");
        return -1;
      }
      auto control = kivo_decompress_specify_file(file.c_str(), "control.tar", dir.c_str(), false);
      if (!control) {
        KLOG_ERROR("Failed to unpack package file");
        return -1;
      }
      package->data_file = std::move(data);
      package->control_file = std::move(control);
      break;
    }
    default:
      KLOG_ERROR("package type error");
      package->package_type = KIVO_PACKAGE_TYPE_KPKG;
      return -1;
  }
  // The archive paths are saved now: a restart before the unpack must still find them.
  kivo_package_save_to_config(package);
  return 0;
}

std::string unpack_plain_data(const kivo_package &package, bool fresh) {
  const std::string archive = kivo_step_path(kivo_package_get_data_file, &package);
  const std::string plain = archive + ".plain";
  if (!fresh && kivo_path_exists(plain, true)) {
    return plain;
  }
  return kivo_archive_decompress_to(archive.c_str(), plain.c_str(), kivo_task_stop_requested) == 1
             ? plain
             : archive;
}

std::optional<std::string> unpack_unreadable_reason(const kivo_package *package) {
  if (package == nullptr) {
    return std::nullopt;
  }
  const std::string file = kivo_step_path(kivo_package_get_package_file, package);
  bool data = false;
  bool control = false;
  std::string reason;
  const int read = kivo_archive_read_all(
      file.c_str(),
      [&](const char *name, bool /*directory*/) {
        const std::string_view member(name);
        data = data || member.find("data.tar") != std::string_view::npos;
        control = control || member.find("control.tar") != std::string_view::npos;
      },
      &reason);
  if (read != 0) {
    return reason;
  }
  if (!data || !control) {
    return std::string("no member named ") + (data ? "control.tar" : "data.tar");
  }
  const std::string control_file = kivo_step_path(kivo_package_get_control_file, package);
  if (kivo_path_exists(control_file, true) &&
      kivo_archive_read_all(control_file.c_str(), {}, &reason) != 0) {
    return reason;
  }
  return std::nullopt;
}

int unpack_control_file(kivo_package *package, std::string *unsafe_name) {
  if (package == nullptr) {
    KLOG_ERROR("package is NULL");
    return -1;
  }
  const std::string control = kivo_step_path(kivo_package_get_control_file, package);
  if (!kivo_path_exists(control, true)) {
    KLOG_ERROR("control file not exist");
    return -1;
  }
  const std::string dest = kivo_step_path(kivo_package_get_path, package) + "/control";
  // The package file is extracted into the same directory: whatever it may have put at "control"
  // (a link to /etc, say) is removed, never followed.
  struct stat st {};
  if (lstat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    KLOG_WARN("removing %s: not a directory", dest.c_str());
    unlink(dest.c_str());
  }
  const int result =
      kivo_decompress(dest.c_str(), control.c_str(), unsafe_name, kivo_task_stop_requested);
  if (result != 0) {
    KLOG_ERROR("Failed to unpack control file");
    return result == KIVO_ARCHIVE_UNSAFE ? -2 : -1;
  }
  return 0;
}
