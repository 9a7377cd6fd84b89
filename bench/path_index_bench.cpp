// The installed-path index in an install: the conflict check of the data archive at the end of
// DOWNLOADING, the file list and extraction of UNPACKING, the index update when the task finishes
// and the removal with its owner check, for a package of 3,500 files of 4 KiB. Once on an empty
// node, once beside 200 installed apps of 2,000 files each (400,000 indexed paths), in turns.
// Goal: the crowded node costs less than 1.10 times the empty one. Also shows the time to build
// the index from the 200 file lists, as at start.
//
// The scratch directory lies under $TMPDIR (default /var/tmp).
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
#include "libkivo_log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDirs = 35;
constexpr int kFilesPerDir = 100;
constexpr int kApps = 200;
constexpr int kFilesPerApp = 2000;
constexpr int kRuns = 7;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

kivo_package *add_package(const std::string &app, const std::string &install,
                          const std::string &data) {
  auto p = std::make_unique<kivo_package>();
  p->app_name = app;
  p->version = "1.0";
  p->installation_path = install;
  p->package_type = KIVO_PACKAGE_TYPE_DEB;
  p->data_file = data;
  kivo_package *raw = p.get();
  return kivo_package_add(std::move(p), true) == 0 ? raw : nullptr;
}

std::string list_file(const kivo_package *p) {
  char buffer[2048] = "";
  kivo_package_get_file_list_file(p, buffer, sizeof buffer);
  return buffer;
}

// One install and removal of the package; seconds, or a negative figure on a failure.
double install_once(kivo_package *package, const std::string &data, const std::string &install) {
  const auto t0 = Clock::now();
  kivo_task task;
  task.app_name = package->app_name;
  task.target_version = package->version;
  {
    auto lk = kivo_package_list_lock();
    if (kivo_path_index_check_conflicts(&task) != 0) {
      fprintf(stderr, "conflict check failed: %s\n", task.error_msg.value_or("").c_str());
      return -1;
    }
  }
  if (kivo_write_file_list(data.c_str(), list_file(package).c_str()) != 0 ||
      kivo_decompress(install.c_str(), data.c_str()) != 0) {
    fprintf(stderr, "unpacking failed\n");
    return -1;
  }
  kivo_path_index_set_app(package->app_name, package);
  if (remove_files(package) != 0) {
    fprintf(stderr, "removal failed\n");
    return -1;
  }
  kivo_path_index_remove_app(package->app_name);
  return since(t0);
}

}  // namespace

int main() {
  const std::string dir = kivo::bench::make_scratch_dir();
  if (dir.empty()) {
    return 1;
  }
  const std::string install = dir + "/opt/common";
  libkivo_log_init(0, 0, (dir + "/log").c_str(), "kivo_updater.log");
  kivo_option_info = std::make_unique<kivo_option>();
  kivo_option_info->install_path = dir + "/daemon";
  kivo_option_info->config_path = dir + "/etc";
  kivo_option_info->package_path = dir + "/packages";
  int status = 1;
  if (kivo_config_init() != 0 || kivo_package_init() != 0 || kivo_app_init() != 0) {
    fprintf(stderr, "cannot set up the daemon state\n");
  } else {
    // The package: 3,500 files of 4 KiB in 35 directories, in a plain tar.
    const std::string tree = dir + "/tree";
    const std::string block(4096, 'k');
    for (int d = 0; d < kDirs; ++d) {
      fs::create_directories(tree + "/share/d" + std::to_string(d));
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::ofstream(tree + "/share/d" + std::to_string(d) + "/f" + std::to_string(f)) << block;
      }
    }
    const std::string data = dir + "/data.tar";
    kivo_package *package = nullptr;
    if (kivo::bench::run({"tar", "-C", tree, "-cf", data, "."}) == 0) {
      package = add_package("bench", install, data);
    }
    if (package != nullptr) {
      fs::create_directories(fs::path(list_file(package)).parent_path());
    }
    // The other apps: their file lists, under the same installation path, and their records.
    bool crowd_ok = package != nullptr;
    for (int a = 0; crowd_ok && a < kApps; ++a) {
      const std::string app = "app" + std::to_string(a);
      kivo_package *p = add_package(app, install, "");
      crowd_ok = p != nullptr;
      if (crowd_ok) {
        fs::create_directories(fs::path(list_file(p)).parent_path());
        std::ofstream list(list_file(p));
        list << "./\n./lib/\n./lib/" << app << "/\n";
        for (int f = 0; f < kFilesPerApp - 3; ++f) {
          list << "./lib/" << app << "/file" << f << ".so\n";
        }
        kivo_app_list_add(kivo_app_create_new(app.c_str(), "1.0", p), true);
      }
    }
    if (!crowd_ok) {
      fprintf(stderr, "cannot build the package or the other apps\n");
    } else {
      auto t0 = Clock::now();
      kivo_path_index_build();
      const double build = since(t0);
      const size_t crowded_size = kivo_path_index_size();
      std::vector<double> empty;
      std::vector<double> crowded;
      for (int run = 0; run < kRuns; ++run) {
        for (int a = 0; a < kApps; ++a) {
          kivo_path_index_remove_app("app" + std::to_string(a));
        }
        empty.push_back(install_once(package, data, install));
        kivo_path_index_build();
        crowded.push_back(install_once(package, data, install));
      }
      const double e = *std::min_element(empty.begin(), empty.end());
      const double c = *std::min_element(crowded.begin(), crowded.end());
      printf("index built from %d file lists: %zu paths in %.3f s\n", kApps, crowded_size, build);
      printf(
          "install and removal of %d files   empty node %.3f s   crowded node %.3f s   "
          "ratio %.3f (goal < 1.10)\n",
          kDirs * kFilesPerDir, e, c, c / e);
      status = e > 0 && c > 0 && c / e < 1.10 ? 0 : 1;
    }
  }
  kivo_app_destroy();
  kivo_package_list_destroy();
  kivo_config_destroy();
  kivo_option_info.reset();
  kivo::bench::remove_scratch_dir(dir);
  return status;
}
