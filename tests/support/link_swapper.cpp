#include "link_swapper.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <utility>

#include "test_support.h"

namespace kivo::test {

namespace fs = std::filesystem;

LinkSwapper::LinkSwapper(std::string dir, std::string outside, std::vector<std::string> names)
    : dir_(std::move(dir)), outside_(std::move(outside)), names_(std::move(names)) {
  thread_ = std::thread([this] { run(); });
}

LinkSwapper::~LinkSwapper() {
  stop_ = true;
  thread_.join();
}

void LinkSwapper::run() {
  const std::string aside = dir_ + ".real";
  const std::string relative = fs::path(outside_).lexically_relative(fs::path(dir_).parent_path());
  std::minstd_rand random(7);
  for (unsigned n = 0; !stop_; ++n) {
    // The first swap comes at once, later ones after the directory stayed a while, so that
    // they hit work already under way in it.
    if (n > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
    }
    for (const std::string &name : names_) {
      (void)!symlink((outside_ + "/" + name).c_str(), (dir_ + "/" + name).c_str());
    }
    std::error_code ec;
    if (rename(dir_.c_str(), aside.c_str()) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) {
        fs::remove_all(aside, ec);  // left by a round the code under test raced
      }
      continue;
    }
    (void)!symlink(n % 2 == 0 ? outside_.c_str() : relative.c_str(), dir_.c_str());
    ++swaps_;
    std::this_thread::yield();
    // The code under test may make a directory there meanwhile: it goes.
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::remove_all(dir_, ec);
      if (rename(aside.c_str(), dir_.c_str()) == 0) {
        break;
      }
    }
  }
}

std::map<std::string, std::string> tree_of(const std::string &dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "->" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path().string());
    } else {
      out[rel] = "(dir)";
    }
  }
  return out;
}

}  // namespace kivo::test
