#include "kivo_triggers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kivo_system_packages.h"
#include "test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// A root whose dpkg database the test writes as dpkg does: status, info/PKG.list, triggers/File.
class DpkgRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "var/lib/dpkg/info");
    fs::create_directories(dir / "var/lib/dpkg/triggers");
  }
  TempDir dir;
};

TEST_F(DpkgRootTest, ADatabaseIsItsStatusFile) {
  EXPECT_FALSE(kivo_system_has_dpkg_database(dir.path()));
  write_file(dir / "var/lib/dpkg/status", "");
  EXPECT_TRUE(kivo_system_has_dpkg_database(dir.path()));
  EXPECT_EQ(kivo_system_dpkg_admindir(dir.path()), dir / "var/lib/dpkg");
  EXPECT_EQ(kivo_system_dpkg_admindir("/"), "/var/lib/dpkg");
}

TEST_F(DpkgRootTest, OwnedPathsAreLinesOfThePackagesLists) {
  write_file(dir / "var/lib/dpkg/status", "");
  write_file(dir / "var/lib/dpkg/info/base-files.list", "/.\n/etc\n/etc/issue\n");
  write_file(dir / "var/lib/dpkg/info/base-files.md5sums", "/etc/motd\n");
  auto owned = [&](const std::string &root, const std::string &path) {
    return kivo_system_packages_owners(root, {root + path}).count(root + path) != 0;
  };
  EXPECT_TRUE(owned(dir.path(), "/etc/issue"));
  EXPECT_FALSE(owned(dir.path(), "/etc/motd"));  // not a .list
  EXPECT_FALSE(owned(dir.path(), "/etc/iss"));
  EXPECT_FALSE(owned(dir / "nowhere", "/etc/issue"));
}

// dpkg's file triggers: an interest in a path covers it and everything below it, never a path
// that merely starts with the same characters.
TEST_F(DpkgRootTest, FileTriggersMatchTheirPathAndWhatItHolds) {
  write_file(dir / "var/lib/dpkg/triggers/File",
             "/usr/lib/x86_64-linux-gnu/gio/modules libglib2.0-0/noawait\n"
             "/usr/share/man man-db\n/usr/share/man man-db-extra\n/etc/ca junk\n");
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> matches;
  };
  for (const Case &c : {
           Case{{"/usr/share/man/man1/tool.1.gz"}, {"/usr/share/man"}},
           Case{{"/usr/share/man"}, {"/usr/share/man"}},
           Case{{"/usr/share/manual/x"}, {}},
           Case{{"/etc/ca-certificates.conf", "/usr/lib/x86_64-linux-gnu/gio/modules/m.so"},
                {"/usr/lib/x86_64-linux-gnu/gio/modules"}},
           Case{{}, {}},
       }) {
    EXPECT_EQ(kivo_triggers_file_matches(dir.path(), c.paths), c.matches)
        << (c.paths.empty() ? "" : c.paths[0]);
  }
}

}  // namespace
}  // namespace kivo::test
