// The removal and the restore of preserved paths against a writer inside the installation path
// that swaps a directory for a link out of it and back: nothing outside is ever removed or
// written, whatever moment a swap hits.
#include "kivo_execute_remove.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "kivo_file.h"
#include "kivo_package.h"
#include "kivo_preserve.h"
#include "link_swapper.h"
#include "state_fixture.h"
#include "test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr int kFiles = 30;
constexpr auto kRacing = std::chrono::milliseconds(1000);

class LinkRaceTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    install = kivo_option_info->install_path;
    ASSERT_TRUE(fs::create_directories(outside + "/sub"));
    auto p = std::make_unique<kivo_package>();
    p->app_name = "web";
    p->version = "1.0";
    p->installation_path = install;
    package = p.get();
    ASSERT_EQ(kivo_package_add(std::move(p), true), 0);
    ASSERT_TRUE(fs::create_directories(store() + "/web/1.0"));
  }
  // Files f0... under ROOT and g0... under ROOT/sub, each holding TEXT; their names as a file
  // list under PREFIX, directories first (as an archive lists them).
  static std::string fill(const std::string &root, const std::string &text,
                          const std::string &prefix = "") {
    std::string list = prefix + "/\n";
    fs::create_directories(root + "/sub");
    for (int i = 0; i < kFiles; ++i) {
      write_file(root + "/f" + std::to_string(i), text);
      list += prefix + "/f" + std::to_string(i) + "\n";
    }
    list += prefix + "/sub/\n";
    for (int i = 0; i < kFiles; ++i) {
      write_file(root + "/sub/g" + std::to_string(i), text);
      list += prefix + "/sub/g" + std::to_string(i) + "\n";
    }
    return list;
  }
  // Runs BODY over and over for a while, a writer swapping INSTALL/d meanwhile (planting links
  // at NAMES in it); PREPARE runs before each round with no writer. Paths are resolved by the
  // kernel for half the time, by the walk used where it lacks openat2 for the other half. The
  // rounds run.
  template <class Prepare, class Body>
  unsigned race(const std::vector<std::string> &names, Prepare prepare, Body body) {
    unsigned rounds = 0;
    for (const bool kernel : {true, false}) {
      kivo_beneath_use_openat2(kernel);
      for (const auto start = std::chrono::steady_clock::now();
           std::chrono::steady_clock::now() - start < kRacing / 2; ++rounds) {
        prepare();
        LinkSwapper swapper(install + "/d", outside, names);
        body();
      }
    }
    kivo_beneath_use_openat2(true);
    return rounds;
  }

  std::string install;
  const std::string outside = dir / "outside";
  kivo_package *package = nullptr;
};

TEST_F(LinkRaceTest, RemovalNeverRemovesOutsideTheInstallationPath) {
  (void)fill(outside, "outside");
  const auto before = tree_of(outside);
  const std::string list = "./\n" + fill(install + "/d", "installed", "./d");
  write_file(store() + "/web/1.0/file_list.txt", list);
  const unsigned rounds = race(
      {"sub"},
      [&] {
        std::error_code ec;
        fs::remove_all(install + "/d", ec);
        fs::remove_all(install + "/d.real", ec);
        (void)fill(install + "/d", "installed");
      },
      [&] { EXPECT_EQ(remove_files(package), 0); });
  EXPECT_EQ(tree_of(outside), before) << rounds << " rounds";
  EXPECT_THAT(take_log(), HasSubstr("the path leads through a link out of"));
  // Without the writer the removal takes everything.
  std::error_code ec;
  fs::remove_all(install + "/d.real", ec);
  fs::remove_all(install + "/d", ec);
  (void)fill(install + "/d", "installed");
  EXPECT_EQ(remove_files(package), 0);
  EXPECT_FALSE(exists(install + "/d"));
}

TEST_F(LinkRaceTest, RestoreNeverWritesOutsideTheInstallationPath) {
  write_file(outside + "/app.conf", "outside");
  (void)fill(outside + "/conf.d", "outside");
  const auto before = tree_of(outside);
  (void)fill(install + "/d/conf.d", "preserved");
  write_file(install + "/d/app.conf", "preserved");
  package->preserve_paths.emplace_back("d/app.conf");
  package->preserve_paths.emplace_back("d/conf.d");
  ASSERT_EQ(save_preserve_paths(package, 7), std::nullopt);
  ASSERT_TRUE(kivo_preserve_saved("web"));
  const unsigned rounds = race(
      {"app.conf", "conf.d"}, [] {}, [&] { load_preserve_paths(package, 7); });
  EXPECT_EQ(tree_of(outside), before) << rounds << " rounds";
  EXPECT_THAT(take_log(), HasSubstr("Invalid cross-device link"));
  // Without the writer every copy is back, in place of whatever stands there.
  std::error_code ec;
  fs::remove_all(install + "/d.real", ec);
  fs::remove_all(install + "/d", ec);
  ASSERT_TRUE(fs::create_directories(install + "/d"));
  ASSERT_EQ(symlink((outside + "/app.conf").c_str(), (install + "/d/app.conf").c_str()), 0);
  load_preserve_paths(package, 7);
  EXPECT_EQ(read_file(install + "/d/app.conf"), "preserved");
  EXPECT_EQ(read_file(install + "/d/conf.d/sub/g3"), "preserved");
  EXPECT_EQ(tree_of(outside), before);
}

}  // namespace
}  // namespace kivo::test
