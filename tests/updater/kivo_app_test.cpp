#include "kivo_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_package.h"
#include "state_fixture.h"

namespace kivo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Fixture for tests that work on the global app list. load() requires the file to be accepted, so
// tests of refused files write the text and call the loader themselves.
class AppTest : public StateTest {
 protected:
  void load(const std::string &text) {
    write_file(apps_json(), text);
    ASSERT_EQ(kivo_get_app_from_config(), 0);
  }
  // Gives each record as "name@version" in list order, so one comparison covers which records
  // exist, their versions and their order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto *n = kivo_app_list->head.get(); n != nullptr; n = n->next) {
      out.push_back(n->data->name + "@" + n->data->version);
    }
    return out;
  }
  kivo_app &add(const char *name, const char *version) {
    auto app = kivo_app_create_new(name, version, nullptr);
    // The raw pointer is taken before the move hands ownership to the list. The returned reference
    // is good only until the record is removed or the list is destroyed.
    kivo_app *raw = app.get();
    kivo_app_list_add(std::move(app), true);
    return *raw;
  }
};

// With no records at all, the check has to create the main app itself. The file is compared as a
// whole, so a change in formatting or member order fails here too.
TEST_F(AppTest, EmptyRegistryGetsMainAppAloneExactly) {
  load("{\"apps\": []}");
  EXPECT_EQ(kivo_app_check_main(true, true, true), 0);
  EXPECT_EQ(read_file(apps_json()), kMainAlone);
  const kivo_app *main = kivo_app_find_by_name("KIVO_X64_LINUX", true);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->is_main);
  EXPECT_EQ(main->flags, APP_FLAG_PRESERVE_CONF);
  EXPECT_THAT(take_log(), HasSubstr("add main app success"));
}

// The record of an installed version that cannot be read leaves the app flagged for a reinstall
// and its store directory where it is; that of a version no app has installed goes.
TEST_F(AppTest, UnreadableRecordOfAnInstalledVersionNeedsAReinstall) {
  put_package("web", "1.0");
  put_package("web", "0.9");
  const std::string installed = store() + "/web/1.0/kpkg_info.json";
  write_file(installed, "{\"app_name\": \"web\", \"vers");
  write_file(store() + "/web/0.9/kpkg_info.json", "damaged");
  ASSERT_EQ(kivo_package_check_local(), 0);
  load(R"({"apps": [{"name": "web", "version": "1.0", "flags": ["HOLD"]}]})");
  const kivo_app *web = kivo_app_find_by_name("web", true);
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->flags, APP_FLAG_HOLD | APP_FLAG_REINSTREQ);
  EXPECT_EQ(web->package, nullptr);
  EXPECT_TRUE(exists(installed));
  EXPECT_FALSE(exists(store() + "/web/0.9"));
  EXPECT_THAT(read_file(apps_json()), HasSubstr("REINSTREQ"));
  EXPECT_THAT(take_log(), HasSubstr("ERROR[4]: package record " + installed +
                                    " of installed web 1.0 cannot be read: web needs a reinstall"));
}

// Wrongly typed members are dropped one by one without losing the record. The number 1 and the
// string "true" do not make an app main, and the 7 in the history leaves slot 1 empty instead of
// moving "1.7" up. Of the flags "hold" and "PRESERVE_CONF" count while 7 and "bogus" do not, which
// gives 2 | 8 = 10. A repeated name keeps both records.
TEST_F(AppTest, LoadReadsMembersAsTheFormatSays) {
  put_package("web", "2.0");
  ASSERT_EQ(kivo_package_check_local(), 0);
  load(R"({"apps": [
      "not an object",
      {"name": "web", "version": "2.0", "is_main": 1,
       "history_version": ["1.9", 7, "1.7", "1.6", "1.5"],
       "flags": ["hold", "PRESERVE_CONF", 7, "bogus"], "extra": {}},
      {"name": "db", "version": "1", "is_main": "true", "flags": ["NOFLAG"]},
      {"name": "web", "version": "3.0"}]})");
  EXPECT_THAT(names(), ElementsAre("web@2.0", "db@1", "web@3.0"));
  const kivo_app *web = kivo_app_find_by_name("web", true);
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->version, "2.0") << "the first record of a name is found";
  EXPECT_FALSE(web->is_main);
  EXPECT_EQ(web->flags, APP_FLAG_HOLD | APP_FLAG_PRESERVE_CONF);
  EXPECT_EQ(web->history_index, 0);
  EXPECT_EQ(web->history_version[0], "1.9");
  EXPECT_EQ(web->history_version[1], "");
  EXPECT_EQ(web->history_version[2], "1.7");
  // The link is to the package object already in the package list, which is why the store was
  // scanned before loading. A record whose package is absent stays in the list with a null link
  // and an error in the log.
  EXPECT_EQ(web->package, kivo_package_find("web", "2.0", true, true));
  EXPECT_NE(web->package, nullptr);
  const kivo_app *db = kivo_app_find_by_name("db", true);
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(db->is_main);
  EXPECT_EQ(db->package, nullptr);
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("geting app from config: " + apps_json()));
  EXPECT_THAT(log, HasSubstr("ERROR[4]: package not found: db 1"));
  EXPECT_THAT(log, Not(HasSubstr("package not found: web 2.0")));
  EXPECT_THAT(log, HasSubstr("get app from config success"));
}

// Flags 0 and 16 are both written as NOFLAG, so 16 cannot be told from 0 on reading. For "c" all
// six bits are set (63), and 47 is left after the reload. Its history starts at slot 2 with "2"
// and wraps to slot 0 with "1"; the empty slot 1 is not written.
TEST_F(AppTest, FlagsAndHistoryAreWrittenAsTheFormatSays) {
  add("a", "1").flags = 0;
  add("b", "1").flags = 16;
  kivo_app &c = add("c", "3");
  c.flags = 1 | 2 | 4 | 8 | 16 | 32;
  c.history_index = 2;
  c.history_version = {"1", "", "2"};
  ASSERT_EQ(kivo_set_app_config(true), 0);
  const std::string text = read_file(apps_json());
  EXPECT_THAT(text, HasSubstr("\"name\": \"a\",\n            \"version\": \"1\",\n"
                              "            \"history_version\": [],\n"
                              "            \"flags\": [\n                \"NOFLAG\"\n"));
  EXPECT_THAT(text, HasSubstr("\"name\": \"b\",\n            \"version\": \"1\",\n"
                              "            \"history_version\": [],\n"
                              "            \"flags\": [\n                \"NOFLAG\"\n"));
  EXPECT_THAT(text, HasSubstr("\"history_version\": [\n                \"2\",\n"
                              "                \"1\"\n            ],\n"
                              "            \"flags\": [\n                \"REINSTREQ\",\n"
                              "                \"HOLD\",\n                \"NOPRUNE\",\n"
                              "                \"PRESERVE_CONF\",\n                \"NOFLAG\",\n"
                              "                \"CUSTOM\"\n            ]"));
  // Bit 16 does not survive a save and reload.
  kivo_app_destroy();
  // A new, empty list makes sure the values checked below come from the file and not from the
  // records added above.
  ASSERT_EQ(kivo_app_init(), 0);
  ASSERT_EQ(kivo_get_app_from_config(), 0);
  EXPECT_EQ(kivo_app_find_by_name("b", true)->flags, 0);
  EXPECT_EQ(kivo_app_find_by_name("c", true)->flags, 1 | 2 | 4 | 8 | 32);
  EXPECT_THAT(kivo_app_history(*kivo_app_find_by_name("c", true)), ElementsAre("2", "1"));
}

TEST_F(AppTest, UnusableFileIsLoggedAndReset) {
  struct Case {
    const char *name;
    std::string text;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"not json", "{\"apps\": [", "ERROR[4]: error: on line 1: "},
      {"empty file", "", "ERROR[4]: error: on line 1: "},
      {"scalar root", "\"apps\"", "ERROR[4]: error: on line 1: "},
      {"array root", "[{\"apps\": []}]", "ERROR[4]: error: root is not a object"},
      {"apps missing", "{\"app\": []}", "ERROR[4]: error: apps is not a array"},
      {"apps an object", "{\"apps\": {}}", "ERROR[4]: error: apps is not a array"},
      {"not utf-8", "{\"apps\": [{\"name\": \"\xff\xfe\", \"version\": \"1\"}]}",
       "ERROR[4]: error: on line 1: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(apps_json(), c.text);
    take_log();
    EXPECT_EQ(kivo_get_app_from_config(), -1);
    EXPECT_THAT(take_log(), HasSubstr(c.message));
    EXPECT_EQ(read_file(apps_json()), kAppsReset);
    EXPECT_TRUE(kivo_list_is_empty(kivo_app_list.get()));
  }
  // A missing file is a first start: nothing an operator must act on.
  ::unlink(apps_json().c_str());
  EXPECT_EQ(kivo_get_app_from_config(), -1);
  EXPECT_THAT(take_log(), HasSubstr("INFO[1]: error: on line -1: unable to open"));
  EXPECT_EQ(read_file(apps_json()), kAppsReset);
}

// Names and versions become directory names in the store, so ".", "..", a slash, an empty or a
// missing value is refused. Only the record concerned is dropped; "good" still loads. Its history
// ends before the refused "../x", and the "0.7" behind it does not appear.
TEST_F(AppTest, UnsafeNamesAreRefusedWithAnError) {
  load(R"({"apps": [
      {"name": "..", "version": "1"},
      {"name": "a/b", "version": "1"},
      {"name": "", "version": "1"},
      {"version": "1"},
      {"name": "ok", "version": "."},
      {"name": "ok", "version": 5},
      {"name": "good", "version": "1", "history_version": ["0.9", "../x", "0.7"]}]})");
  EXPECT_THAT(names(), ElementsAre("good@1"));
  EXPECT_THAT(kivo_app_history(*kivo_app_find_by_name("good", true)), ElementsAre("0.9"));
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("ERROR[4]: refusing unsafe app name: \"..\""));
  EXPECT_THAT(log, HasSubstr("ERROR[4]: refusing unsafe app name: \"a/b\""));
  EXPECT_THAT(log, HasSubstr("ERROR[4]: refusing unsafe version name: \".\""));
  EXPECT_THAT(log, HasSubstr("ERROR[4]: refusing unsafe version name: \"../x\""));
  EXPECT_EQ(kivo_app_create_new("..", "1", nullptr), nullptr);
  EXPECT_EQ(kivo_app_create_new("x", nullptr, nullptr), nullptr);
  // With only safe records left, saving works again.
  EXPECT_EQ(kivo_set_app_config(true), 0);
}

TEST_F(AppTest, HugeArraysLoad) {
  std::string text = "{\"apps\": [";
  for (int i = 0; i < 20000; ++i) {
    text += i ? "," : "";
    text += "{\"name\": \"a";
    text += std::to_string(i);
    text += "\", \"version\": \"1\", \"flags\": [\"HOLD\",\"HOLD\",\"HOLD\"]}";
  }
  text += "], \"pad\": [0";
  for (int i = 0; i < 100000; ++i) {
    text += ",1";
  }
  text += "]}";
  load(text);
  EXPECT_EQ(kivo_app_list->count, 20000u);
}

// The program's own version is 645, so the record moves from 640 to 645 and 640 becomes the newest
// history entry. The history holds three, so 637 falls out, and its package goes from the package
// list and from disk. 638 is the oldest one kept, and its package must survive. NOFLAG is replaced
// by PRESERVE_CONF.
TEST_F(AppTest, MainCheckMovesMainAppToOwnVersionAndPrunesHistory) {
  for (const char *v : {"640", "639", "638", "637"}) {
    put_package("KIVO_X64_LINUX", v);
  }
  ASSERT_EQ(kivo_package_check_local(), 0);
  load(R"({"apps": [{"is_main": true, "name": "KIVO_X64_LINUX", "version": "640",
                     "history_version": ["639", "638", "637"], "flags": ["NOFLAG"]}]})");
  ASSERT_EQ(kivo_app_check_main(true, true, true), 0);
  const kivo_app *main = kivo_app_find_by_name("KIVO_X64_LINUX", true);
  EXPECT_EQ(main->version, "645");
  EXPECT_THAT(kivo_app_history(*main), ElementsAre("640", "639", "638"));
  EXPECT_EQ(main->flags, APP_FLAG_PRESERVE_CONF);
  EXPECT_EQ(kivo_package_find("KIVO_X64_LINUX", "637", true, true), nullptr);
  EXPECT_FALSE(exists(store() + "/KIVO_X64_LINUX/637"));
  EXPECT_TRUE(exists(store() + "/KIVO_X64_LINUX/638"));
  EXPECT_NE(kivo_package_find("KIVO_X64_LINUX", "638", true, true), nullptr);
  EXPECT_THAT(read_file(apps_json()),
              HasSubstr("\"version\": \"645\",\n            \"history_version\": [\n"
                        "                \"640\",\n                \"639\",\n"
                        "                \"638\"\n"));
}

// Here 645 is in the history and becomes the current version. It has to leave the history, but
// unlike an evicted version its package must stay, since the app now uses it.
TEST_F(AppTest, MainCheckTakesOwnVersionOutOfHistoryWithoutRemovingItsPackage) {
  put_package("KIVO_X64_LINUX", "645");
  ASSERT_EQ(kivo_package_check_local(), 0);
  load(R"({"apps": [{"is_main": true, "name": "KIVO_X64_LINUX", "version": "640",
                     "history_version": ["645", "639"]}]})");
  ASSERT_EQ(kivo_app_check_main(true, true, true), 0);
  const kivo_app *main = kivo_app_find_by_name("KIVO_X64_LINUX", true);
  EXPECT_THAT(kivo_app_history(*main), ElementsAre("640", "639"));
  EXPECT_NE(kivo_package_find("KIVO_X64_LINUX", "645", true, true), nullptr);
  EXPECT_TRUE(exists(store() + "/KIVO_X64_LINUX/645/kpkg_info.json"));
}

// Of three records marked main, only the one with the program's own name and version stays. The
// record under another name and the second one at 600 go, while "other", which is not main, is
// untouched. As a fitting record exists, none is added.
TEST_F(AppTest, MainCheckKeepsOneMainRecord) {
  load(R"({"apps": [{"name": "other", "version": "1"},
                    {"is_main": true, "name": "OLD_MAIN", "version": "1"},
                    {"is_main": true, "name": "KIVO_X64_LINUX", "version": "645"},
                    {"is_main": true, "name": "KIVO_X64_LINUX", "version": "600"}]})");
  ASSERT_EQ(kivo_app_check_main(true, true, true), 0);
  EXPECT_THAT(names(), ElementsAre("other@1", "KIVO_X64_LINUX@645"));
  EXPECT_THAT(take_log(), Not(HasSubstr("add main app success")));
}

// With the index at 2 the ring reads "B" from slot 2, then wraps to "A" in slot 0. Deleting "B",
// the newest, moves the index to slot 0; deleting "A" leaves it at 2; deleting the unknown "C"
// changes nothing.
TEST_F(AppTest, HistoryRingDeletion) {
  struct Case {
    const char *deleted;
    std::vector<std::string> history;
    int32_t index;
  };
  for (const Case &c : {Case{"B", {"A"}, 0}, Case{"A", {"B"}, 2}, Case{"C", {"B", "A"}, 2}}) {
    SCOPED_TRACE(c.deleted);
    kivo_app_destroy();
    ASSERT_EQ(kivo_app_init(), 0);
    kivo_app &app = add("x", "9");
    app.history_index = 2;
    app.history_version = {"A", "", "B"};
    kivo_app_history_version_del("x", c.deleted, false, true, true);
    EXPECT_EQ(kivo_app_history(app), c.history);
    EXPECT_EQ(app.history_index, c.index);
  }
  kivo_app_destroy();
  ASSERT_EQ(kivo_app_init(), 0);
  // Deleting from the middle of a full ring closes the gap, leaving 3, 1. The update to 10 then
  // uses the free slot for 9, and only the update to 11 pushes out the oldest entry, 1.
  kivo_app &full = add("y", "9");
  full.history_version = {"3", "2", "1"};
  kivo_app_history_version_del("y", "2", false, true, true);
  EXPECT_THAT(kivo_app_history(full), ElementsAre("3", "1"));
  kivo_app_version_update(&full, "10", false, true, true);
  EXPECT_EQ(full.version, "10");
  EXPECT_THAT(kivo_app_history(full), ElementsAre("9", "3", "1"));
  kivo_app_version_update(&full, "11", false, true, true);
  EXPECT_THAT(kivo_app_history(full), ElementsAre("10", "9", "3"));
}

// The evicted history entry "1" is also the version the app has been running, so the package
// removed is the very one app.package points to. The link must become null, or it would keep the
// address of a package that is gone.
TEST_F(AppTest, EvictedPackageLosesEveryLinkToIt) {
  put_package("x", "1");
  ASSERT_EQ(kivo_package_check_local(), 0);
  kivo_app &app = add("x", "1");
  app.package = kivo_package_find("x", "1", true, true);
  app.history_version = {"4", "3", "1"};
  kivo_app_version_update(&app, "5", true, true, true);
  EXPECT_EQ(app.package, nullptr);
  EXPECT_FALSE(exists(store() + "/x/1"));
}

// Names are accepted in all capitals or all small letters but not mixed: "Hold" gives 33, the same
// result as a null name. The other way round, only a single known flag has a name, so 16 and the
// combination 3 give NOFLAG. In the check, 0 matches only flags that are 0, and 8 matches 10
// because 10 = 2 | 8.
TEST_F(AppTest, FlagNamesAndChecks) {
  EXPECT_EQ(app_flag_str_to_int("HOLD"), 2);
  EXPECT_EQ(app_flag_str_to_int("hold"), 2);
  EXPECT_EQ(app_flag_str_to_int("Hold"), 33);
  EXPECT_EQ(app_flag_str_to_int("preserve_conf"), 8);
  EXPECT_EQ(app_flag_str_to_int("custom"), 32);
  EXPECT_EQ(app_flag_str_to_int("noflag"), 0);
  EXPECT_EQ(app_flag_str_to_int(nullptr), 33);
  EXPECT_STREQ(app_flag_int_to_str(4), "NOPRUNE");
  EXPECT_STREQ(app_flag_int_to_str(16), "NOFLAG");
  EXPECT_STREQ(app_flag_int_to_str(3), "NOFLAG");
  EXPECT_TRUE(kivo_app_flag_check(0, 0));
  EXPECT_FALSE(kivo_app_flag_check(2, 33));
  EXPECT_TRUE(kivo_app_flag_check(10, 8));
  EXPECT_FALSE(kivo_app_flag_check(2, 0));
}

TEST_F(AppTest, FindKindsRemoveAndPrint) {
  add("a", "1").flags = APP_FLAG_HOLD;
  kivo_app &b = add("b", "2");
  b.is_main = true;
  b.history_version = {"1", "0", ""};
  const bool main = true;
  // The mask is 34 while "a" has only HOLD (2), so sharing one bit is enough for a match.
  const int32_t hold = APP_FLAG_HOLD | APP_FLAG_CUSTOM;
  EXPECT_EQ(
      kivo_list_find_node(kivo_app_list.get(), KIVO_APP_FIND_BY_MAIN, &main, true)->data->name,
      "b");
  EXPECT_EQ(
      kivo_list_find_node(kivo_app_list.get(), KIVO_APP_FIND_BY_FLAGS, &hold, true)->data->name,
      "a");
  // A find kind that does not exist matches nothing, even though the key names a record in the
  // list.
  EXPECT_EQ(kivo_list_find_node(kivo_app_list.get(), 9, "a", true), nullptr);
  EXPECT_EQ(kivo_app_list_print(true), 0);
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("INFO[1]: app list:"));
  EXPECT_THAT(log, HasSubstr("app: a\n{\n\tname: a,\n\tversion: 1,\n\tflags: [\n\t\tHOLD\n\t],\n"
                             "\thistory_version: [\n\n\t]\n}"));
  EXPECT_THAT(log, HasSubstr("app: b\n{\n\tname: b,\n\tversion: 2,\n\tflags: [\n\n\t],\n"
                             "\thistory_version: [\n\t\t1,\n\t\t0\n\t],\n\tis_main: true\n}"));
  kivo_app_remove("a", true);
  // Removing a name that is not in the list is harmless; "b" stays.
  kivo_app_remove("nobody", true);
  EXPECT_THAT(names(), ElementsAre("b@2"));
}

// A failed save must leave the old file byte for byte. Each bad record is removed before the next
// is added, so every failure has a single cause.
TEST_F(AppTest, FailedSaveLeavesFileWhole) {
  load(R"({"apps": [{"name": "a", "version": "1"}]})");
  const std::string before = read_file(apps_json());
  add("bad", "1").name.clear();  // a record without a name cannot be written
  EXPECT_EQ(kivo_set_app_config(true), -1);
  EXPECT_EQ(read_file(apps_json()), before);
  kivo_app_remove("", true);
  add("c", "1\xff");  // not UTF-8: jansson refuses the text
  EXPECT_EQ(kivo_set_app_config(true), -1);
  EXPECT_EQ(read_file(apps_json()), before);
  kivo_app_remove("c", true);
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one, so this history entry is
  // invalid text as well.
  add("d", "2").history_version[0] = "\xc3\x28";
  EXPECT_EQ(kivo_set_app_config(true), -1);
  EXPECT_EQ(read_file(apps_json()), before);
  kivo_app_remove("d", true);
  // Saving does not create the missing directory, so this failure comes from opening the file and
  // not from the content.
  kivo_config_info->apps_json_file = dir / "missing/apps.json";
  EXPECT_EQ(kivo_set_app_config(true), -1);
  EXPECT_THAT(take_log(), HasSubstr("ERROR[4]: Error opening file for writing"));
}

}  // namespace
}  // namespace kivo::test
