#include "kivo_path_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kivo_execute_remove.h"
#include "kivo_execute_script.h"
#include "state_fixture.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;

TEST(PathIndexKeyTest, JoinsAndDropsEmptyAndDotComponents) {
  struct Case {
    std::string install;
    std::string entry;
    std::optional<std::string> key;
  };
  // An empty installation path and "/" both mean the root, and trailing slashes vanish, so "bin/"
  // and "bin" share a key. A ".." is refused, not resolved: the last case would otherwise leave
  // /opt/a and end at /opt/etc/passwd.
  for (const Case &c : {
           Case{"/opt/a", "./bin/tool", "/opt/a/bin/tool"},
           Case{"/opt/a/", "bin/", "/opt/a/bin"},
           Case{"", "./usr//bin/./hello", "/usr/bin/hello"},
           Case{"/", "./", "/"},
           Case{"/opt/a", "bin/../../etc/passwd", std::nullopt},
       }) {
    EXPECT_EQ(kivo_path_index_key(c.install, c.entry), c.key) << c.install << " + " << c.entry;
  }
}

// Adds packages with file lists on top of the store fixture. The index outlives a single test, so
// entries must be taken out again by hand.
class PathIndexTest : public StateTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because install is derived from dir.
    StateTest::SetUp();
    install = dir / "opt/shared";
  }
  void TearDown() override {
    // Clears the two apps that the tests register. Removing an app that a test did not add must be
    // harmless, as "two" is absent in the conflict test.
    kivo_path_index_remove_app("one");
    kivo_path_index_remove_app("two");
    StateTest::TearDown();
  }

  // Registers APP at VERSION (a deb unpacked at INSTALL) whose file list holds LIST; DATA, when
  // given, is its data archive. The package record.
  kivo_package *add(const std::string &app, const std::string &version,
                    const std::string &install_path, const std::string &list,
                    bool registered = true, const std::string &data = "") {
    auto p = std::make_unique<kivo_package>();
    p->app_name = app;
    p->version = version;
    p->installation_path = install_path;
    p->package_type = KIVO_PACKAGE_TYPE_DEB;
    if (!data.empty()) {
      p->data_file = data;
    }
    // Ownership passes to the registry in the next step, so the pointer is saved first. It is
    // valid as long as the package stays registered.
    kivo_package *raw = p.get();
    EXPECT_EQ(kivo_package_add(std::move(p), true), 0);
    const std::string vdir = store() + "/" + app + "/" + version;
    EXPECT_EQ(kivo_mkdir_recursive(vdir.c_str(), 0755), 0);
    write_file(vdir + "/file_list.txt", list);
    // Without this step the package is known to the registry, but is not the installed version of
    // its app. Tests use that for a package about to be installed.
    if (registered) {
      kivo_app_list_add(kivo_app_create_new(app.c_str(), version.c_str(), raw), true);
    }
    return raw;
  }

  // Installation path common to the apps, so that equal entries in their lists collide.
  std::string install;
};

// The lists spell bin/tool with and without "./", and the installation path with and without a
// trailing slash, yet both apps must end up as owners of one key.
TEST_F(PathIndexTest, BuiltFromTheFileListsAndKeptCurrent) {
  add("one", "1.0", install, "./\n./bin/\n./bin/tool\n./etc/one.conf\n");
  kivo_package *two = add("two", "1.0", install + "/", "bin/tool\n./lib/two\n");
  kivo_path_index_build();
  // Counts distinct paths: four come from one, and two adds just lib/two because bin/tool is
  // already there.
  EXPECT_EQ(kivo_path_index_size(), 5u);  // the installation path, bin, tool, one.conf, two
  const std::string tool = install + "/bin/tool";
  // The lookup names an owner other than the given app, and yields nothing when that app is the
  // sole owner or the path is unknown.
  EXPECT_EQ(kivo_path_index_other_owner(tool, "one"), "two");
  EXPECT_EQ(kivo_path_index_other_owner(tool, "two"), "one");
  EXPECT_EQ(kivo_path_index_other_owner(install + "//etc/./one.conf", "two"), "one");
  EXPECT_EQ(kivo_path_index_other_owner(install + "/etc/one.conf", "one"), std::nullopt);
  EXPECT_EQ(kivo_path_index_other_owner(install + "/nothing", "two"), std::nullopt);

  kivo_path_index_remove_app("two");
  EXPECT_EQ(kivo_path_index_other_owner(tool, "one"), std::nullopt);
  EXPECT_EQ(kivo_path_index_other_owner(install + "/lib/two", "one"), std::nullopt);
  // Removing two from the index did not touch its package record, so the same pointer can be
  // indexed again.
  kivo_path_index_set_app("two", two);
  EXPECT_EQ(kivo_path_index_other_owner(tool, "one"), "two");
  // A new version of the app replaces its paths.
  kivo_path_index_set_app("one", add("one", "2.0", install, "./etc/one.conf\n", false));
  EXPECT_EQ(kivo_path_index_other_owner(tool, "two"), std::nullopt);
  EXPECT_EQ(kivo_path_index_other_owner(install + "/etc/one.conf", "two"), "one");
  // The installation path and bin were listed by version 1.0 of one alone. Parent directories are
  // not inferred from the files below them, so both entries are gone.
  EXPECT_EQ(kivo_path_index_size(), 3u);  // tool and lib/two of two, one.conf
}

// The check of a package's data archive against the index: files of another app are refused,
// directories shared, the app's own files and an archive that cannot be read said as such.
TEST_F(PathIndexTest, ConflictCheckOfTheDataArchive) {
  add("one", "1.0", install, "./\n./bin/\n./bin/tool\n");
  kivo_path_index_build();
  const std::string src = dir / "src";
  ASSERT_EQ(kivo_mkdir_recursive((src + "/bin").c_str(), 0755), 0);
  write_file(src + "/bin/tool", "t");
  write_file(src + "/bin/other", "o");
  write_file(dir / "garbage.tar.gz", std::string(300, 'z'));
  const std::string tar = "tar -C " + src + " -czf " + dir.path();
  // Running tar with -C stores names relative to src, in the same "./" form as the file lists.
  // Each archive holds a single file: bin/tool clashes with one, while bin/other has no owner
  // although one lists bin.
  ASSERT_EQ(system((tar + "/tool.tar.gz ./bin/tool").c_str()), 0);
  ASSERT_EQ(system((tar + "/dir.tar.gz ./bin/other").c_str()), 0);
  struct Case {
    std::string app;
    std::string data;
    int result;
    std::string error;
  };
  for (const Case &c : {
           Case{"three", "tool.tar.gz", -2, "File conflict with app one: " + install + "/bin/tool"},
           Case{"four", "dir.tar.gz", 0, ""},
           Case{"one", "tool.tar.gz", 0, ""},  // its own installed version
           Case{"five", "garbage.tar.gz", -2, "Package archive unreadable: "},
       }) {
    // Version 1.0 of one is already registered and a duplicate would be refused, so its new
    // package needs another version.
    const std::string version = c.app == "one" ? "2.0" : "1.0";
    add(c.app, version, install, "", false, dir / c.data);
    kivo_task t;
    t.app_name = c.app;
    t.target_version = version;
    {
      // The check runs while the caller holds the package list lock. The inner block releases it
      // before the next round adds a package.
      auto lk = kivo_package_list_lock();
      EXPECT_EQ(kivo_path_index_check_conflicts(&t), c.result) << c.app;
    }
    EXPECT_THAT(t.error_msg.value_or(""), HasSubstr(c.error)) << c.app;
    // The message is set exactly when the check refuses, so a passing check must leave error_msg
    // unset.
    EXPECT_EQ(t.error_msg.has_value(), c.result != 0) << c.app;
  }
  // Data from a URL of its own is checked once it has arrived, not before.
  for (const auto &[app, data, result] :
       {std::tuple{"six", "tool.tar.gz", -2}, std::tuple{"seven", "not-fetched-yet.tar.gz", 0}}) {
    // The task carries just a name and a version, so the change has to be made on the registered
    // record that add returns.
    add(app, "1.0", install, "", false, dir / data)->data_type = KIVO_PACKAGE_DATA_TYPE_URL;
    kivo_task t;
    t.app_name = app;
    t.target_version = "1.0";
    auto lk = kivo_package_list_lock();
    EXPECT_EQ(kivo_path_index_check_conflicts(&t), result) << app;
  }
}

// The removal of an app installed at the node's root: what a system package lists stays (file or
// directory), a directory goes only when empty, listed by no other app and created by the install;
// an install recorded before the record existed counts every listed directory as its own.
TEST_F(PathIndexTest, RemovalKeepsWhatOthersListAndWhatTheInstallDidNotCreate) {
  const std::string root = kivo_option_info->install_path;
  const std::string db = root + "/var/lib/dpkg";
  ASSERT_EQ(kivo_mkdir_recursive((db + "/info").c_str(), 0755), 0);
  write_file(db + "/status", "Package: base\nStatus: install ok installed\nVersion: 1\n");
  write_file(db + "/info/base.list", "/.\n/usr\n/usr/include\n/etc\n/etc/sys.conf\n");
  const std::string list =
      "./\n./usr/\n./usr/include/\n./usr/include/one.h\n./etc/\n./etc/sys.conf\n./opt/\n"
      "./opt/one/\n./opt/one/f\n./shared/\n./srv/\n./srv/one.dat\n";
  for (const char *d : {"/usr/include", "/etc", "/opt/one", "/shared", "/srv"}) {
    ASSERT_EQ(kivo_mkdir_recursive((root + d).c_str(), 0755), 0);
  }
  auto place = [&] {
    for (const char *f : {"/usr/include/one.h", "/etc/sys.conf", "/opt/one/f", "/srv/one.dat"}) {
      write_file(root + f, "x");
    }
  };
  place();
  kivo_package *one = add("one", "1.0", root, list);
  add("two", "1.0", root, "./shared/\n");
  write_file(store() + "/one/1.0/created_paths.txt",
             "./opt/\n./opt/one/\n./opt/one/f\n./shared/\n./usr/include/one.h\n./srv/one.dat\n");
  kivo_path_index_build();
  ASSERT_EQ(remove_files(one), 0);
  EXPECT_TRUE(exists(root + "/usr/include")) << "a system package lists it";
  EXPECT_TRUE(exists(root + "/etc/sys.conf")) << "a system package lists it";
  EXPECT_TRUE(exists(root + "/shared")) << "app two lists it";
  EXPECT_TRUE(exists(root + "/srv")) << "it was there before the install";
  EXPECT_FALSE(exists(root + "/usr/include/one.h"));
  EXPECT_FALSE(exists(root + "/srv/one.dat"));
  EXPECT_FALSE(exists(root + "/opt")) << "the install created it";
  EXPECT_THAT(take_log(), HasSubstr("4 paths of one 1.0 kept: system packages list"));

  // No record: every listed directory nobody else lists is the app's.
  ASSERT_EQ(kivo_mkdir_recursive((root + "/opt/one").c_str(), 0755), 0);
  place();
  ASSERT_EQ(unlink((store() + "/one/1.0/created_paths.txt").c_str()), 0);
  ASSERT_EQ(remove_files(one), 0);
  EXPECT_FALSE(exists(root + "/srv"));
  EXPECT_FALSE(exists(root + "/opt"));
  EXPECT_TRUE(exists(root + "/shared"));
  EXPECT_TRUE(exists(root + "/usr/include"));
  EXPECT_TRUE(exists(root + "/etc/sys.conf"));
}

// Arguments as dpkg passes them to deb and ipk maintainer scripts; kpkg scripts get none.
TEST(ScriptArgvTest, AsDpkgCallsMaintainerScripts) {
  struct Case {
    int32_t type;
    int hook;
    std::string_view action;
    std::vector<std::string> args;
  };
  for (const Case &c : {
           Case{KIVO_PACKAGE_TYPE_DEB, KIVO_HOOK_PRE_UNPACK, KIVO_SCRIPT_INSTALL, {"install"}},
           Case{KIVO_PACKAGE_TYPE_DEB,
                KIVO_HOOK_PRE_UNPACK,
                KIVO_SCRIPT_UPGRADE,
                {"upgrade", "1", "2"}},
           Case{KIVO_PACKAGE_TYPE_DEB,
                KIVO_HOOK_POST_UNPACK,
                KIVO_SCRIPT_ABORT_REMOVE,
                {"abort-remove"}},
           Case{KIVO_PACKAGE_TYPE_IPK,
                KIVO_HOOK_POST_UNPACK,
                KIVO_SCRIPT_CONFIGURE,
                {"configure", "1"}},
           Case{KIVO_PACKAGE_TYPE_DEB,
                KIVO_HOOK_POST_UNPACK,
                KIVO_SCRIPT_ABORT_UPGRADE,
                {"abort-upgrade", "2"}},
           Case{KIVO_PACKAGE_TYPE_DEB, KIVO_HOOK_PRE_REMOVE, KIVO_SCRIPT_UPGRADE, {"upgrade", "2"}},
           Case{
               KIVO_PACKAGE_TYPE_IPK, KIVO_HOOK_POST_REMOVE, KIVO_SCRIPT_UPGRADE, {"upgrade", "2"}},
           Case{KIVO_PACKAGE_TYPE_DEB, KIVO_HOOK_PRE_REMOVE, KIVO_SCRIPT_REMOVE, {"remove"}},
           Case{KIVO_PACKAGE_TYPE_DEB,
                KIVO_HOOK_POST_REMOVE,
                KIVO_SCRIPT_ABORT_INSTALL,
                {"abort-install"}},
           Case{KIVO_PACKAGE_TYPE_DEB,
                KIVO_HOOK_POST_REMOVE,
                KIVO_SCRIPT_ABORT_UPGRADE,
                {"abort-upgrade", "1"}},
           Case{KIVO_PACKAGE_TYPE_KPKG, KIVO_HOOK_POST_UNPACK, KIVO_SCRIPT_CONFIGURE, {}},
       }) {
    std::vector<std::string> expected = {"/s"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(kivo_script_argv(c.type, c.hook, "/s", c.action, "1", "2"), expected) << c.action;
  }
  // A first install configures with an empty, present argument.
  EXPECT_EQ(kivo_script_argv(KIVO_PACKAGE_TYPE_DEB, KIVO_HOOK_POST_UNPACK, "/s",
                             KIVO_SCRIPT_CONFIGURE, "", "2"),
            (std::vector<std::string>{"/s", "configure", ""}));
}

}  // namespace
}  // namespace kivo::test
