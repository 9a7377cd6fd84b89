#include "kivo_system_packages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kivo_relations.h"
#include "test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// A root whose dpkg database is written here in dpkg's own format.
class SystemPackagesTest : public ::testing::Test {
 protected:
  void SetUp() override { root = dir / "root"; }

  void package(const std::string &db, const std::string &stanza, const std::string &name,
               const std::string &list) {
    fs::create_directories(root + db + "/info");
    const std::string status = root + db + "/status";
    write_file(status, (fs::exists(status) ? read_file(status) + "\n" : "") + stanza);
    if (!list.empty()) {
      write_file(root + db + "/info/" + name + ".list", list);
    }
  }

  TempDir dir;
  std::string root;
};

TEST_F(SystemPackagesTest, FindsTheDatabaseOfEachLayout) {
  EXPECT_FALSE(kivo_system_packages_find(root));
  for (const char *db : {"/var/lib/opkg", "/usr/lib/opkg", "/var/lib/dpkg"}) {
    package(db, "Package: a\nStatus: install ok installed\n", "a", "/a\n");
    const auto found = kivo_system_packages_find(root);
    ASSERT_TRUE(found) << db;
    EXPECT_EQ(found->status, root + db + "/status");
    EXPECT_EQ(found->info, root + db + "/info");
    EXPECT_EQ(found->type, std::string(db) == "/var/lib/dpkg" ? kivo_system_db::kind::dpkg
                                                              : kivo_system_db::kind::opkg);
  }
}

TEST_F(SystemPackagesTest, ControlStanzasFieldsAndContinuationLines) {
  const auto stanzas = kivo_control_parse(
      "Package: one\r\nDescription: short\n long line\n .\nversion:  1.0 \n\n\n"
      "# a comment\nPackage: two\nbroken line\n");
  ASSERT_EQ(stanzas.size(), 2u);
  EXPECT_EQ(kivo_control_get(stanzas[0], "package"), "one");
  EXPECT_EQ(kivo_control_get(stanzas[0], "Description"), "short\nlong line\n.");
  EXPECT_EQ(kivo_control_get(stanzas[0], "Version"), "1.0");
  EXPECT_EQ(kivo_control_get(stanzas[1], "Package"), "two");
  EXPECT_EQ(kivo_control_get(stanzas[1], "Version"), "");
}

TEST_F(SystemPackagesTest, InstalledPackagesAndTheOwnersOfPaths) {
  const std::string dpkg = "/var/lib/dpkg";
  package(dpkg,
          "Package: diffutils\nStatus: install ok installed\nVersion: 1:3.8-4\n"
          "Architecture: amd64\n",
          "diffutils", "/.\n/usr\n/usr/bin\n/usr/bin/diff\n");
  package(dpkg,
          "Package: libc6\nStatus: install ok installed\nVersion: 2.36-9\n"
          "Provides: libc6-x (= 2.36)\nMulti-Arch: same\n",
          "libc6:amd64", "/usr\n/usr/lib/x86_64-linux-gnu/libc.so.6\n");
  package(dpkg, "Package: gone\nStatus: deinstall ok config-files\nVersion: 1\n", "gone",
          "/etc/gone.conf\n");
  package(dpkg, "Package: half\nStatus: install reinstreq installed\nVersion: 1\n", "half", "");

  const auto list = kivo_system_packages_list(root);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "diffutils");
  EXPECT_EQ(list[0].version, "1:3.8-4");
  EXPECT_EQ(list[0].architecture, "amd64");
  EXPECT_TRUE(list[0].installed);
  EXPECT_EQ(list[1].provides, "libc6-x (= 2.36)");
  EXPECT_FALSE(list[2].installed);
  EXPECT_FALSE(list[3].installed);

  const auto owners = kivo_system_packages_owners(
      root, {root + "/usr/bin/diff", root + "/usr/bin", root + "/usr/bin/cmp",
             root + "/usr/lib/x86_64-linux-gnu/libc.so.6", root + "/etc/gone.conf", root});
  EXPECT_EQ(owners.size(), 4u);
  EXPECT_EQ(owners.at(root + "/usr/bin/diff"), "diffutils");
  EXPECT_EQ(owners.at(root + "/usr/bin"), "diffutils");
  EXPECT_EQ(owners.at(root + "/usr/lib/x86_64-linux-gnu/libc.so.6"), "libc6:amd64");
  EXPECT_EQ(owners.at(root + "/etc/gone.conf"), "gone");
  EXPECT_TRUE(kivo_system_packages_owners(dir / "none", {"/usr/bin/diff"}).empty());
}

TEST_F(SystemPackagesTest, OpkgListsMayCarryModesAfterATab) {
  package("/usr/lib/opkg", "Package: busybox\nStatus: install user installed\nVersion: 1.36\n",
          "busybox", "/bin/busybox\t0100755\n/bin/sh\t0120777\t/bin/busybox\n/usr/share/x/\n");
  const auto owners = kivo_system_packages_owners(
      root, {root + "/bin/sh", root + "/bin/busybox", root + "/usr/share/x"});
  EXPECT_EQ(owners.size(), 3u);
  EXPECT_TRUE(kivo_system_packages_list(root).at(0).installed);
}

TEST(RelationsTest, ParsesAlternativesVersionsAndQualifiers) {
  std::string bad;
  const auto r = kivo_relations_parse(
      "libfoo (>= 1.2) | libbar, python3:any (<< 3.12~), perl:native [amd64] <!nocheck>, "
      "old (> 1), ",
      &bad);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].text, "libfoo (>= 1.2) | libbar");
  ASSERT_EQ((*r)[0].alternatives.size(), 2u);
  EXPECT_EQ((*r)[0].alternatives[0].op, ">=");
  EXPECT_EQ((*r)[0].alternatives[0].version, "1.2");
  EXPECT_EQ((*r)[0].alternatives[1].name, "libbar");
  EXPECT_EQ((*r)[1].alternatives[0].name, "python3");
  EXPECT_EQ((*r)[1].alternatives[0].version, "3.12~");
  EXPECT_EQ((*r)[2].alternatives[0].name, "perl");
  EXPECT_EQ((*r)[3].alternatives[0].op, ">=");
  for (const char *broken : {"a (>= )", "a (=> 1", "a (~ 1)", "(>= 1)", "a b"}) {
    EXPECT_FALSE(kivo_relations_parse(std::string("x, ") + broken, &bad)) << broken;
    EXPECT_EQ(bad, broken);
  }
}

TEST(RelationsTest, VersionsAreOrderedAsDpkgOrdersThem) {
  if (!fs::exists("/usr/bin/dpkg") && !fs::exists("/bin/dpkg")) {
    GTEST_SKIP() << "dpkg is not installed";
  }
  struct Case {
    const char *a, *op, *b;
    int holds;
  };
  for (const Case &c : {
           Case{"1.0~rc1", "<<", "1.0", 1},
           Case{"1:0.9", ">>", "2.0", 1},
           Case{"1.0-1", "=", "1.0-1", 1},
           Case{"1.0-1", "<=", "1.0-0", 0},
           Case{"2.36-9+deb12u4", ">=", "2.36", 1},
           Case{"1.0", "<<", "1.0+b1", 1},
           Case{"a:b", "=", "1", -1},
       }) {
    EXPECT_EQ(kivo_version_compare(c.a, c.op, c.b), c.holds) << c.a << " " << c.op << " " << c.b;
  }
}

TEST(RelationsTest, DependenciesConflictsAndProvides) {
  if (!fs::exists("/usr/bin/dpkg") && !fs::exists("/bin/dpkg")) {
    GTEST_SKIP() << "dpkg is not installed";
  }
  const std::vector<kivo_relation_target> installed = {
      {"libc6", "2.36-9", "libc6-x (= 2.36)"},
      {"mail", "1.0", "mail-transport-agent"},
      {"tool", "3.0", ""},
  };
  struct Case {
    kivo_control_relations control;
    std::string message;
  };
  for (const Case &c : {
           Case{{"p", "", "libc6 (>= 2.36), libc6-x (>= 2.30) | none", "", ""}, ""},
           Case{{"p", "libc6 (>= 2.37)", "", "", ""}, "Unmet dependency: libc6 (>= 2.37)"},
           Case{{"p", "", "mail-transport-agent", "", ""}, ""},
           Case{{"p", "", "mail-transport-agent (>= 1)", "", ""},
                "Unmet dependency: mail-transport-agent (>= 1)"},
           Case{{"p", "", "libfoo (>= 1.2) | libbar", "", ""},
                "Unmet dependency: libfoo (>= 1.2) | libbar"},
           Case{{"p", "", "", "tool (<< 3.0)", ""}, ""},
           Case{{"p", "", "", "tool (<< 4.0)", ""}, "Conflicts with tool 3.0"},
           Case{{"p", "", "", "", "mail-transport-agent"}, "Conflicts with mail 1.0"},
           Case{{"mail", "", "", "mail-transport-agent", ""}, ""},
       }) {
    std::string message;
    EXPECT_EQ(kivo_relations_check(c.control, installed, &message), c.message.empty() ? 0 : -1)
        << c.control.depends << c.control.conflicts;
    EXPECT_EQ(message, c.message);
  }
}

// The database of the machine the tests run on, as dpkg left it: whatever dpkg installed has its
// relations met, so every Pre-Depends and Depends of the required packages is met here too.
TEST(RelationsTest, TheRequiredPackagesOfThisMachineHaveTheirDependenciesMet) {
  if (!fs::exists("/var/lib/dpkg/status") || !fs::exists("/usr/bin/dpkg")) {
    GTEST_SKIP() << "this machine has no dpkg database";
  }
  std::vector<kivo_relation_target> installed;
  for (const kivo_system_package &p : kivo_system_packages_list("/")) {
    if (p.installed) {
      installed.push_back({p.name, p.version, p.provides});
    }
  }
  ASSERT_FALSE(installed.empty());
  // All of them weighed at once, as one package asking for all their relations.
  kivo_control_relations all{"", "", "", "", ""};
  size_t checked = 0;
  for (const kivo_control_fields &stanza : kivo_control_parse(read_file("/var/lib/dpkg/status"))) {
    if (kivo_control_get(stanza, "Priority") != "required" ||
        kivo_control_get(stanza, "Status") != "install ok installed") {
      continue;
    }
    for (auto [field, into] :
         {std::pair{"Pre-Depends", &all.pre_depends}, std::pair{"Depends", &all.depends}}) {
      if (const std::string value = kivo_control_get(stanza, field); !value.empty()) {
        *into += (into->empty() ? "" : ", ") + value;
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u);
  std::string message;
  EXPECT_EQ(kivo_relations_check(all, installed, &message), 0) << message;
  // dpkg itself is there, at the version it says.
  const std::vector<kivo_relation_alternative> dpkg = {{"dpkg", ">=", "1.16"}};
  bool met = false;
  for (const kivo_relation_target &t : installed) {
    met = met || kivo_relation_met_by(dpkg[0], t);
  }
  EXPECT_TRUE(met);
}

}  // namespace
}  // namespace kivo::test
