// The node's own package database in an install: the checks made before anything is touched (the
// data archive against the other apps and against every path the system packages list) and the
// removal of the package's files, for a package of 3,500 files, on a root with no database and on
// a root whose dpkg database lists 150,000 paths (1,500 packages of 100 paths). Goal: the database
// costs less than 0.5 s more, in the checks and in the removal. The database is read from its
// files each time and kept nowhere.
//
// The scratch directory lies under $TMPDIR (default /var/tmp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kivo_app.h"
#include "kivo_archive.h"
#include "kivo_config.h"
#include "kivo_execute_remove.h"
#include "kivo_option.h"
#include "kivo_package.h"
#include "kivo_path_index.h"
#include "kivo_task.h"
#include "kivo_verify.h"
#include "libkivo_log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDirs = 35;
constexpr int kFilesPerDir = 100;
constexpr int kSystemPackages = 1500;
constexpr int kPathsPerPackage = 100;
constexpr int kRuns = 3;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string list_file(const kivo_package *p) {
  char buffer[2048] = "";
  kivo_package_get_file_list_file(p, buffer, sizeof buffer);
  return buffer;
}

// Writes a dpkg database under ROOT in dpkg's format: status and info/PACKAGE.list.
bool write_database(const std::string &root) {
  const std::string db = root + "/var/lib/dpkg";
  fs::create_directories(db + "/info");
  std::ofstream status(db + "/status");
  for (int p = 0; p < kSystemPackages; ++p) {
    const std::string name = "sys" + std::to_string(p);
    status << "Package: " << name << "\nStatus: install ok installed\nVersion: 1." << p
           << "-1\nArchitecture: amd64\n\n";
    std::ofstream list(db + "/info/" + name + ".list");
    list << "/.\n/usr\n/usr/share\n/usr/share/" << name << "\n";
    for (int f = 0; f < kPathsPerPackage - 4; ++f) {
      list << "/usr/share/" << name << "/file" << f << "\n";
    }
    if (!list) {
      return false;
    }
  }
  return static_cast<bool>(status);
}

// The checks of the package's data archive (one pass: names, conflicts, space); seconds, or a
// negative figure on a failure.
double check_once(kivo_package *package) {
  kivo_task task;
  task.app_name = package->app_name;
  task.target_version = package->version;
  const auto t0 = Clock::now();
  auto lk = kivo_package_list_lock();
  if (kivo_verify_data(task, *package) != 0) {
    fprintf(stderr, "checks failed: %s\n", task.error_msg.value_or("").c_str());
    return -1;
  }
  return since(t0);
}

// The removal of the package's files once extracted; seconds, or a negative figure.
double remove_once(kivo_package *package, const std::string &data, const std::string &install) {
  if (kivo_write_file_list(data.c_str(), list_file(package).c_str()) != 0 ||
      kivo_decompress(install.c_str(), data.c_str()) != 0) {
    fprintf(stderr, "unpacking failed\n");
    return -1;
  }
  const auto t0 = Clock::now();
  if (remove_files(package) != 0) {
    fprintf(stderr, "removal failed\n");
    return -1;
  }
  return since(t0);
}

}  // namespace

int main() {
  const std::string dir = kivo::bench::make_scratch_dir();
  if (dir.empty()) {
    return 1;
  }
  const std::string root = dir + "/root";
  const std::string db = root + "/var/lib/dpkg";
  const std::string aside = dir + "/dpkg-aside";
  libkivo_log_init(0, 0, (dir + "/log").c_str(), "kivo_updater.log");
  kivo_option_info = std::make_unique<kivo_option>();
  kivo_option_info->install_path = root;
  kivo_option_info->config_path = dir + "/etc";
  kivo_option_info->package_path = dir + "/packages";
  int status = 1;
  if (kivo_config_init() != 0 || kivo_package_init() != 0 || kivo_app_init() != 0) {
    fprintf(stderr, "cannot set up the daemon state\n");
  } else {
    // The package: 3,500 files of 4 KiB in 35 directories, paths from the root, in a plain tar.
    const std::string tree = dir + "/tree";
    const std::string block(4096, 'k');
    for (int d = 0; d < kDirs; ++d) {
      const std::string sub = tree + "/usr/lib/bench/d" + std::to_string(d);
      fs::create_directories(sub);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::ofstream(sub + "/f" + std::to_string(f)) << block;
      }
    }
    const std::string data = dir + "/data.tar";
    kivo_package *package = nullptr;
    if (kivo::bench::run({"tar", "-C", tree, "-cf", data, "."}) == 0) {
      auto p = std::make_unique<kivo_package>();
      p->app_name = "bench";
      p->version = "1.0";
      p->installation_path = root;
      p->package_type = KIVO_PACKAGE_TYPE_DEB;
      p->data_file = data;
      package = p.get();
      if (kivo_package_add(std::move(p), true) != 0) {
        package = nullptr;
      }
    }
    if (package != nullptr) {
      fs::create_directories(fs::path(list_file(package)).parent_path());
    }
    if (package == nullptr || !write_database(root)) {
      fprintf(stderr, "cannot build the package or the database\n");
    } else {
      kivo_path_index_build();
      // The file list pass names every entry on standard output: not among the figures.
      fflush(stdout);
      const int saved_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
      const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
      }
      std::vector<double> none_check, db_check, none_remove, db_remove;
      std::error_code ec;
      for (int run = 0; run < kRuns; ++run) {
        fs::rename(db, aside, ec);
        none_check.push_back(check_once(package));
        none_remove.push_back(remove_once(package, data, root));
        fs::rename(aside, db, ec);
        db_check.push_back(check_once(package));
        db_remove.push_back(remove_once(package, data, root));
      }
      fflush(stdout);
      if (saved_stdout >= 0) {
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
      }
      const auto best = [](const std::vector<double> &v) {
        return *std::min_element(v.begin(), v.end());
      };
      const double nc = best(none_check), dc = best(db_check);
      const double nr = best(none_remove), dr = best(db_remove);
      printf(
          "checks of %d files      no database %.3f s   %d listed paths %.3f s   "
          "more %.3f s (goal < 0.5)\n",
          kDirs * kFilesPerDir, nc, kSystemPackages * kPathsPerPackage, dc, dc - nc);
      printf(
          "removal of %d files     no database %.3f s   %d listed paths %.3f s   "
          "more %.3f s (goal < 0.5)\n",
          kDirs * kFilesPerDir, nr, kSystemPackages * kPathsPerPackage, dr, dr - nr);
      status = nc >= 0 && dc >= 0 && nr >= 0 && dr >= 0 && dc - nc < 0.5 && dr - nr < 0.5 ? 0 : 1;
    }
  }
  kivo_app_destroy();
  kivo_package_list_destroy();
  kivo_config_destroy();
  kivo_option_info.reset();
  kivo::bench::remove_scratch_dir(dir);
  return status;
}
