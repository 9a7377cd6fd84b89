#include "kivo_package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "state_fixture.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Expected bytes for make("app", "1.0") after saving. Key order, the four-space indent and the
// missing final newline are all compared, so a change in the writer or in make must be matched
// here. Priority appears although it is 0, while unset members such as size and md5sum are left
// out.
constexpr const char *kMinimalRecord =
    "{\n"
    "    \"app_name\": \"app\",\n"
    "    \"version\": \"1.0\",\n"
    "    \"src\": \"http://s\",\n"
    "    \"filename\": \"p.kpkg\",\n"
    "    \"sha256sum\": \"ab\",\n"
    "    \"installation_path\": \"/opt/app\",\n"
    "    \"data_type\": \"file\",\n"
    "    \"priority\": 0,\n"
    "    \"package_type\": \"kpkg\"\n"
    "}";

// Builds a package that is not yet registered and is owned by the caller. It sets the members the
// loader insists on, with sha256sum as the digest, and leaves the rest at their defaults. Names
// are taken unchecked, so unsafe ones can be passed on to the code under test.
std::unique_ptr<kivo_package> make(const char *app, const char *version) {
  auto p = std::make_unique<kivo_package>();
  p->app_name = app;
  p->version = version;
  p->src = "http://s";
  p->filename = "p.kpkg";
  p->sha256sum = "ab";
  p->installation_path = std::string("/opt/") + app;
  return p;
}

class PackageTest : public StateTest {
 protected:
  // Gives the directory of one version: app "app" and version "1.0" yield store()/app/1.0.
  std::string vdir(const std::string &app, const std::string &version) const {
    return store() + "/" + app + "/" + version;
  }
  // Calls a path getter through its pointer. The buffer starts out as "untouched", so a getter
  // that writes nothing can be told from one that writes an empty path.
  std::string path_of(void (*getter)(const kivo_package *, char *, size_t), const kivo_package *p) {
    char buffer[2048] = "untouched";
    getter(p, buffer, sizeof buffer);
    return buffer;
  }
};

// Walks the two-level registry: the outer list counts apps and each sub list counts versions, so
// two versions of one app give counts of 1 and 2. A duplicate is the same app and version
// together.
TEST_F(PackageTest, RegistryAddFindRemove) {
  ASSERT_EQ(kivo_package_add(make("app", "1.0"), true), 0);
  ASSERT_EQ(kivo_package_add(make("app", "1.1"), true), 0);
  EXPECT_EQ(kivo_package_add(make("app", "1.0"), true), -1);
  EXPECT_EQ(kivo_package_list->count, 1u);
  kivo_package_sub_list *sub = kivo_package_sub_list_find("app", true);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->packages->count, 2u);
  // A sub list that already exists is reported as nullptr, not returned again.
  EXPECT_EQ(kivo_package_add_sub_list("app", true), nullptr);
  EXPECT_EQ(kivo_package_find("app", "2.0", true, true), nullptr);
  EXPECT_EQ(kivo_package_find("other", "1.0", true, true), nullptr);
  // A null version matches nothing; it does not stand for any version.
  EXPECT_EQ(kivo_package_find("app", nullptr, true, true), nullptr);
  ASSERT_NE(kivo_package_find("app", "1.1", true, true), nullptr);

  // Saving creates the version directories, which gives the removals below something on disk to
  // delete.
  for (const char *v : {"1.0", "1.1"}) {
    ASSERT_EQ(kivo_package_save_to_config(kivo_package_find("app", v, true, true)), 0);
  }
  EXPECT_EQ(kivo_package_remove("app", "1.0", true, true), 0);
  EXPECT_FALSE(exists(vdir("app", "1.0")));
  EXPECT_TRUE(exists(vdir("app", "1.1")));
  EXPECT_NE(kivo_package_sub_list_find("app", true), nullptr);
  EXPECT_EQ(kivo_package_remove("app", "1.0", true, true), -1);
  EXPECT_EQ(kivo_package_remove("app", "1.1", true, true), 0);
  // Removing the last version also drops the app's sub list from memory, yet the app directory in
  // the store stays behind.
  EXPECT_EQ(kivo_package_sub_list_find("app", true), nullptr);
  EXPECT_TRUE(exists(store() + "/app"));
  EXPECT_EQ(kivo_package_remove("app", "1.1", true, true), -1);
}

TEST_F(PackageTest, SubListRemoveRemovesEveryVersionDirectory) {
  for (const char *v : {"1", "2", "3"}) {
    ASSERT_EQ(kivo_package_add(make("app", v), true), 0);
    ASSERT_EQ(kivo_package_save_to_config(kivo_package_find("app", v, true, true)), 0);
  }
  take_log();
  EXPECT_EQ(kivo_package_sub_list_remove("app", true, true), 0);
  const std::string err = take_log();
  for (const char *v : {"1", "2", "3"}) {
    EXPECT_THAT(err, HasSubstr("kivo_rmdir_async " + vdir("app", v) + "\n"));
    EXPECT_FALSE(exists(vdir("app", v)));
  }
  EXPECT_THAT(err, HasSubstr("kivo_rmdir_async end\n"));
  EXPECT_TRUE(exists(store() + "/app"));
  EXPECT_EQ(kivo_package_sub_list_find("app", true), nullptr);
  EXPECT_EQ(kivo_package_sub_list_remove("app", true, true), -1);
}

// Both entry points, saving and registering, must refuse a name that is empty, contains a slash or
// is a dot component, whether it is the app or the version.
TEST_F(PackageTest, UnsafeNamesAreNeverRegisteredOrWritten) {
  for (auto [app, version] : std::vector<std::pair<const char *, const char *>>{
           {"..", "1"}, {"a/b", "1"}, {"", "1"}, {"a", "."}, {"a", "../../etc"}}) {
    SCOPED_TRACE(std::string(app) + " " + version);
    auto p = make(app, version);
    // The save comes first because the add below takes ownership and leaves p null.
    EXPECT_EQ(kivo_package_save_to_config(p.get()), -1);
    EXPECT_EQ(kivo_package_add(std::move(p), true), -1);
  }
  // A refused add must not leave an empty sub list behind either.
  EXPECT_TRUE(kivo_list_is_empty(kivo_package_list.get()));
  EXPECT_THAT(take_log(), HasSubstr("ERROR[4]: refusing unsafe app name: \"a/b\""));
  // With app "a" and version "../../etc", the joined path store/a/../../etc would resolve to an
  // etc directory beside the store, so nothing may appear there.
  EXPECT_FALSE(exists(dir / "etc/kpkg_info.json"));
}

TEST_F(PackageTest, PathsAndTypes) {
  auto kpkg = make("app", "1.0");
  const std::string base = vdir("app", "1.0");
  EXPECT_EQ(path_of(kivo_package_get_path, kpkg.get()), base);
  EXPECT_EQ(path_of(kivo_package_get_package_file, kpkg.get()), base + "/p.kpkg");
  EXPECT_EQ(path_of(kivo_package_get_file_list_file, kpkg.get()), base + "/file_list.txt");
  EXPECT_EQ(path_of(kivo_package_get_data_file, kpkg.get()), base + "/data.tar");
  EXPECT_EQ(path_of(kivo_package_get_control_file, kpkg.get()), base + "/control.tar");
  // For a deb, the data and control archives come from the package's own members instead of the
  // fixed names in the version directory.
  auto deb = make("app", "1.0");
  deb->package_type = KIVO_PACKAGE_TYPE_DEB;
  deb->data_file = "/tmp/d.tar";
  deb->control_file = "/tmp/c.tar";
  EXPECT_EQ(path_of(kivo_package_get_data_file, deb.get()), "/tmp/d.tar");
  EXPECT_EQ(path_of(kivo_package_get_control_file, deb.get()), "/tmp/c.tar");
  // A null package leaves the caller's buffer as it was, so callers cannot rely on it being
  // cleared.
  EXPECT_EQ(path_of(kivo_package_get_path, nullptr), "untouched");
  char small[8];
  kivo_package_get_path(kpkg.get(), small, sizeof small);
  // A buffer that is too small gets a cut but terminated path: 8 bytes hold 7 characters and the
  // terminator.
  EXPECT_EQ(std::string(small), base.substr(0, 7));
  EXPECT_EQ(kivo_package_type_str_to_int("kpkg"), 0);
  EXPECT_EQ(kivo_package_type_str_to_int("deb"), 1);
  EXPECT_EQ(kivo_package_type_str_to_int("ipk"), 2);
  // Unknown and null type names fall back to 0, the same value as "kpkg", so the result alone does
  // not tell a bad name from a real kpkg.
  EXPECT_EQ(kivo_package_type_str_to_int("rpm"), 0);
  EXPECT_EQ(kivo_package_type_str_to_int(nullptr), 0);
}

TEST_F(PackageTest, RecordWithoutOptionalMembersIsWrittenExactly) {
  auto p = make("app", "1.0");
  ASSERT_EQ(kivo_package_save_to_config(p.get()), 0);
  EXPECT_EQ(read_file(vdir("app", "1.0") + "/kpkg_info.json"), kMinimalRecord);
  EXPECT_THAT(take_log(), HasSubstr("saving package to config: " + vdir("app", "1.0")));
}

// Sets the optional members, saves, loads and compares. The package p is never registered itself,
// so the load does not meet a duplicate and q is a separate object.
TEST_F(PackageTest, FullRecordRoundTrips) {
  auto p = make("app", "2.0");
  p->md5sum = "cd";
  // 2^40 is 1099511627776, which needs more than 32 bits; a size cut to 32 bits would come back as
  // 0.
  p->size = 1ull << 40;
  p->unpacked_size = 7;
  p->data_type = KIVO_PACKAGE_DATA_TYPE_URL;
  p->data_url = "http://d/data.tar";
  p->priority = -3;
  p->installed_time = 1'700'000'000;
  p->architecture = "x86_64";
  p->section = "net";
  p->package_type = KIVO_PACKAGE_TYPE_IPK;
  p->data_file = "/d";
  p->control_file = "/c";
  p->preserve_paths = {"etc/a.conf", "var/ünï"};
  p->conflicting_apps = {"old"};
  ASSERT_EQ(kivo_package_save_to_config(p.get()), 0);
  const std::string file = vdir("app", "2.0") + "/kpkg_info.json";
  const std::string text = read_file(file);
  EXPECT_THAT(text,
              HasSubstr("\"size\": 1099511627776,\n    \"unpacked_size\": 7,\n"
                        "    \"data_type\": \"url\",\n    \"data_url\": \"http://d/data.tar\""));
  EXPECT_THAT(text, HasSubstr("\"var/ünï\""));
  ASSERT_EQ(kivo_package_load_from_conf(file.c_str(), "app", "2.0"), 0);
  const kivo_package *q = kivo_package_find("app", "2.0", true, true);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->md5sum, p->md5sum);
  EXPECT_EQ(q->sha256sum, p->sha256sum);
  EXPECT_EQ(q->size, p->size);
  EXPECT_EQ(q->unpacked_size, 7u);
  EXPECT_EQ(q->data_type, KIVO_PACKAGE_DATA_TYPE_URL);
  EXPECT_EQ(q->data_url, p->data_url);
  EXPECT_EQ(q->priority, -3);
  EXPECT_EQ(q->installed_time, p->installed_time);
  EXPECT_EQ(q->architecture, p->architecture);
  EXPECT_EQ(q->section, p->section);
  EXPECT_EQ(q->package_type, KIVO_PACKAGE_TYPE_IPK);
  EXPECT_EQ(q->data_file, p->data_file);
  EXPECT_EQ(q->control_file, p->control_file);
  EXPECT_EQ(q->preserve_paths, p->preserve_paths);
  EXPECT_EQ(q->conflicting_apps, p->conflicting_apps);
  // Writing the loaded record gives the same bytes.
  ASSERT_EQ(kivo_package_save_to_config(q), 0);
  EXPECT_EQ(read_file(file), text);
}

// Feeds the loader records that each break one requirement, and checks that the log names the
// member at fault and the file. One digest of either kind is enough, and a digest that is not a
// string counts as absent.
TEST_F(PackageTest, LoaderChecksEachRequiredMember) {
  struct Case {
    const char *name;
    std::string extra;    // members replacing or added to the valid record
    const char *message;  // nullptr: loads
  };
  // Holds the members that the first six cases share; the last three spell out their lists because
  // each leaves one of these out.
  const std::string base = R"("src": "s", "filename": "f", "installation_path": "/i")";
  const std::vector<Case> cases = {
      {"valid sha256", base + R"(, "app_name": "app", "version": "1", "sha256sum": "x")", nullptr},
      {"md5 only", base + R"(, "app_name": "app", "version": "1", "md5sum": "x")", nullptr},
      {"other app", base + R"(, "app_name": "other", "version": "1", "md5sum": "x")",
       "app_name invalid: "},
      {"app not string", base + R"(, "app_name": 1, "version": "1", "md5sum": "x")",
       "app_name invalid: "},
      {"other version", base + R"(, "app_name": "app", "version": "2", "md5sum": "x")",
       "version invalid: "},
      {"no digest", base + R"(, "app_name": "app", "version": "1", "md5sum": 5)",
       "md5sum or sha256sum invalid: "},
      {"no src",
       R"("filename": "f", "installation_path": "/i", "app_name": "app", "version": "1", "md5sum": "x")",
       "src invalid: "},
      {"no filename",
       R"("src": "s", "installation_path": "/i", "app_name": "app", "version": "1", "md5sum": "x")",
       "filename invalid: "},
      {"no installation path",
       R"("src": "s", "filename": "f", "app_name": "app", "version": "1", "md5sum": "x")",
       "installation_path invalid: "},
  };
  const std::string file = dir / "record.json";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The unknown member goes into the valid records too, which shows that the loader ignores
    // names it does not know.
    write_file(file, "{" + c.extra + R"(, "unknown": [1, 2])" + "}");
    // Drops earlier log text, so that the message matched below comes from this case.
    take_log();
    const int result = kivo_package_load_from_conf(file.c_str(), "app", "1");
    if (c.message == nullptr) {
      EXPECT_EQ(result, 0);
      // Both valid cases load app version 1, so the first has to leave the registry before the
      // second can be added.
      EXPECT_EQ(kivo_package_remove("app", "1", true, true), 0);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_THAT(take_log(), HasSubstr(std::string("ERROR[4]: ") + c.message + file));
    }
  }
  // Files that fail before any member is looked at: text that does not parse, a top-level array,
  // and a string with invalid UTF-8, since byte 0x28 cannot follow 0xc3.
  for (auto [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"not json", "json_load_file failed: "},
           {"[1]", "json_is_object failed: "},
           {"{\"app_name\": \"\xc3\x28\"}", "json_load_file failed: "}}) {
    write_file(file, text);
    EXPECT_EQ(kivo_package_load_from_conf(file.c_str(), "app", "1"), -1);
    EXPECT_THAT(take_log(), HasSubstr("ERROR[4]: " + message + file));
  }
  EXPECT_EQ(kivo_package_load_from_conf(nullptr, "app", "1"), -1);
}

// A record holds an installed version's file list: a size out of range is taken as unknown, and
// the record stays.
TEST_F(PackageTest, RecordSizesOutOfRangeAreTakenAsZero) {
  put_package("app", "1", R"(, "size": -5, "unpacked_size": 9007199254740993)");
  ASSERT_EQ(kivo_package_check_local(), 0);
  const kivo_package *p = kivo_package_find("app", "1", true, true);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->size, 0u);
  EXPECT_EQ(p->unpacked_size, 0u);
  EXPECT_THAT(take_log(), HasSubstr("WARN[3]: size out of range in " + vdir("app", "1") +
                                    "/kpkg_info.json: taken as 0"));
}

// An optional member of the wrong type does not fail the load; it is treated as unset and keeps
// its default.
TEST_F(PackageTest, OptionalMembersAsTheReaderSays) {
  put_package("app", "1",
              R"(, "data_type": "file", "data_url": "http://x", "size": "big",
                 "architecture": 5, "package_type": "rpm", "priority": 4294967297,
                 "preserve_paths": ["a", 3, "b"], "conflicting_apps": "x")");
  ASSERT_EQ(kivo_package_check_local(), 0);
  kivo_package *p = kivo_package_find("app", "1", true, true);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->data_type, KIVO_PACKAGE_DATA_TYPE_FILE);
  // data_url is dropped because data_type is "file", even though the record gives one.
  EXPECT_FALSE(p->data_url);
  EXPECT_EQ(p->size, 0u);
  EXPECT_FALSE(p->architecture);
  EXPECT_EQ(p->package_type, KIVO_PACKAGE_TYPE_KPKG);
  // 4294967297 is 2^32 + 1, and the low 32 bits that are kept make 1.
  EXPECT_EQ(p->priority, 1);
  // The number 3 in the array keeps its place as an empty entry, so the count stays 3. A list
  // given as a plain string, like conflicting_apps, becomes empty instead.
  ASSERT_EQ(p->preserve_paths.size(), 3u);
  EXPECT_FALSE(p->preserve_paths[1]);
  EXPECT_TRUE(p->conflicting_apps.empty());
  // A record with an empty array entry cannot be written; the old file stays.
  const std::string file = vdir("app", "1") + "/kpkg_info.json";
  const std::string before = read_file(file);
  EXPECT_EQ(kivo_package_save_to_config(p), -1);
  EXPECT_EQ(read_file(file), before);
}

TEST_F(PackageTest, StoreScanKeepsValidRecordsAndRemovesTheRest) {
  put_package("app", "1.0");
  put_package("app", "1.1", R"(, "installed_time": 5)");
  put_package("app", "bad");
  write_file(vdir("app", "bad") + "/kpkg_info.json", "{\"app_name\": \"other\"}");
  ASSERT_EQ(kivo_mkdir_recursive(vdir("app", "1.2").c_str(), 0755), 0);
  write_file(vdir("app", "1.2") + "/data.tar", "x");
  ASSERT_EQ(kivo_mkdir_recursive(vdir("empty", "9").c_str(), 0755), 0);
  write_file(store() + "/app/notes.txt", "keep me");
  write_file(store() + "/stray", "keep me too");
  ASSERT_EQ(::symlink(vdir("app", "1.0").c_str(), (store() + "/app/link").c_str()), 0);

  // What interrupted writes of a record left.
  write_file(vdir("app", "1.0") + "/kpkg_info.json.tmp.12.0", "{\"app_na");

  ASSERT_EQ(kivo_package_check_local(), 0);
  EXPECT_NE(kivo_package_find("app", "1.0", true, true), nullptr);
  EXPECT_EQ(kivo_package_find("app", "1.1", true, true)->installed_time, 5);
  EXPECT_EQ(kivo_package_find("app", "bad", true, true), nullptr);
  EXPECT_FALSE(exists(vdir("app", "1.0") + "/kpkg_info.json.tmp.12.0"));
  // The unreadable record's directory waits for the app list, which drops it unclaimed.
  EXPECT_TRUE(exists(vdir("app", "bad")));
  kivo_package_drop_unreadable();
  EXPECT_FALSE(exists(vdir("app", "bad")));
  EXPECT_FALSE(exists(vdir("app", "1.2")));
  EXPECT_FALSE(exists(vdir("empty", "9")));
  EXPECT_TRUE(exists(store() + "/empty"));
  EXPECT_TRUE(exists(store() + "/app/notes.txt"));
  EXPECT_TRUE(exists(store() + "/stray"));
  EXPECT_TRUE(exists(store() + "/app/link"));
  EXPECT_TRUE(exists(vdir("app", "1.0") + "/kpkg_info.json"));
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("INFO[1]: checking local packages"));
  EXPECT_THAT(log, HasSubstr("ERROR[4]: app_name invalid: " + vdir("app", "bad")));
  EXPECT_THAT(log, HasSubstr("ERROR[4]: load package config file " + vdir("app", "bad") +
                             "/kpkg_info.json failed, removing dir " + vdir("app", "bad")));
  EXPECT_THAT(log, HasSubstr("ERROR[4]: package config file " + vdir("app", "1.2") +
                             "/kpkg_info.json not exist, removing dir " + vdir("app", "1.2")));
  EXPECT_THAT(log, HasSubstr("DEBUG[0]: package config file " + vdir("app", "1.0") +
                             "/kpkg_info.json loaded"));
  EXPECT_THAT(log, HasSubstr("INFO[1]: checked local packages"));

  kivo_package_list_print(true);
  const std::string dump = take_log();
  EXPECT_THAT(dump, HasSubstr("INFO[1]: package list:"));
  EXPECT_THAT(dump, HasSubstr("package_sub_list: app:"));
  EXPECT_THAT(dump, HasSubstr("package: app, 1.1\n{\n\tapp_name: app,\n\tversion: 1.1,\n"
                              "\tfilename: p.kpkg,\n\tinstallation_path: /opt/app,\n"
                              "\tsrc: http://s,\n\tsha256sum: ab,\n\tdata_type: file,\n"
                              "\tpriority: 0,\n\tinstalled_time: 5,\n"
                              "\tpreserve_paths_count: 0,\n\tpreserve_paths: [\n\n\t],\n"
                              "\tconflicting_apps_count: 0,\n\tconflicting_apps: [\n\n\t],\n}"));
}

TEST_F(PackageTest, StoreScanCreatesMissingStore) {
  // rmdir works only on an empty directory, so nothing may be put in the store before this.
  ASSERT_EQ(::rmdir(store().c_str()), 0);
  EXPECT_EQ(kivo_package_check_local(), 0);
  EXPECT_TRUE(exists(store()));
  EXPECT_TRUE(kivo_list_is_empty(kivo_package_list.get()));
  EXPECT_THAT(take_log(), HasSubstr("ERROR[4]: package path not exist, creating it"));
  // The parents no and no/such do not exist, so creating the store fails here and the scan returns
  // -1, whereas a missing last level is simply created.
  kivo_option_info->package_path = dir / "no/such/store";
  EXPECT_EQ(kivo_package_check_local(), -1);
  EXPECT_THAT(take_log(), HasSubstr("ERROR[4]: mkdir " + (dir / "no/such/store") + " failed"));
}

// A record that someone other than root could have written is not taken as the daemon's own: it
// is neither loaded nor removed. A store writable by others is not read at all.
TEST_F(PackageTest, StoreScanTrustsOnlyWhatRootOwnsAndNoOtherCanWrite) {
  put_package("app", "1.0");
  put_package("app", "open");
  ASSERT_EQ(chmod((vdir("app", "open") + "/kpkg_info.json").c_str(), 0666), 0);
  put_package("app", "opendir");
  ASSERT_EQ(chmod(vdir("app", "opendir").c_str(), 0777), 0);
  put_package("other", "1.0");
  ASSERT_EQ(chmod((store() + "/other").c_str(), 0757), 0);
  if (geteuid() == 0) {
    put_package("app", "foreign");
    ASSERT_EQ(chown((vdir("app", "foreign") + "/kpkg_info.json").c_str(), 1234, 1234), 0);
  }
  ASSERT_EQ(kivo_package_check_local(), 0);
  EXPECT_NE(kivo_package_find("app", "1.0", true, true), nullptr);
  for (const char *version : {"open", "opendir", "foreign"}) {
    EXPECT_EQ(kivo_package_find("app", version, true, true), nullptr) << version;
  }
  EXPECT_EQ(kivo_package_find("other", "1.0", true, true), nullptr);
  EXPECT_TRUE(exists(vdir("app", "open") + "/kpkg_info.json")) << "left for the operator";
  EXPECT_TRUE(exists(vdir("other", "1.0") + "/kpkg_info.json"));
  const std::string log = take_log();
  const std::string me = std::to_string(geteuid());
  EXPECT_THAT(log,
              HasSubstr("ERROR[4]: package record " + vdir("app", "open") +
                        "/kpkg_info.json not trusted, left alone: owner " + me + ", mode 0666"));
  EXPECT_THAT(log, HasSubstr("ERROR[4]: package directory " + vdir("app", "opendir") +
                             " not trusted, left alone: owner " + me + ", mode 0777"));
  if (geteuid() == 0) {
    EXPECT_THAT(log, HasSubstr("package record " + vdir("app", "foreign") +
                               "/kpkg_info.json not trusted, left alone: owner 1234"));
  }

  kivo_package_list_destroy();
  ASSERT_EQ(kivo_package_init(), 0);
  ASSERT_EQ(chmod(store().c_str(), 0777), 0);
  EXPECT_EQ(kivo_package_check_local(), -1);
  EXPECT_EQ(kivo_package_find("app", "1.0", true, true), nullptr);
  EXPECT_THAT(take_log(), HasSubstr("ERROR[4]: package store " + store() + " not trusted"));
}

// An ended task's partial downloads and plain copies go; so do the directories that leaves empty.
TEST_F(PackageTest, TidyRemovesPartialFilesAndEmptyDirectories) {
  put_package("app", "1.0");
  write_file(vdir("app", "1.0") + "/p.kpkg.part", "half");
  write_file(vdir("app", "1.0") + "/data.tar.plain", "copy");
  write_file(vdir("app", "1.0") + "/p.kpkg", "whole");
  ASSERT_EQ(kivo_mkdir_recursive(vdir("app", "2.0").c_str(), 0755), 0);
  write_file(vdir("app", "2.0") + "/p.kpkg.part", "half");
  ASSERT_EQ(kivo_mkdir_recursive(vdir("lone", "1.0").c_str(), 0755), 0);
  write_file(vdir("lone", "1.0") + "/data.tar.part", "half");

  kivo_package_tidy_version_dir("app", "1.0");
  EXPECT_FALSE(exists(vdir("app", "1.0") + "/p.kpkg.part"));
  EXPECT_FALSE(exists(vdir("app", "1.0") + "/data.tar.plain"));
  EXPECT_TRUE(exists(vdir("app", "1.0") + "/p.kpkg"));
  EXPECT_TRUE(exists(vdir("app", "1.0") + "/kpkg_info.json"));
  kivo_package_tidy_version_dir("app", "2.0");
  EXPECT_FALSE(exists(vdir("app", "2.0")));
  EXPECT_TRUE(exists(store() + "/app")) << "1.0 is still there";
  kivo_package_tidy_version_dir("lone", "1.0");
  EXPECT_FALSE(exists(store() + "/lone"));
  kivo_package_tidy_version_dir("..", "1.0");
  kivo_package_tidy_version_dir("missing", "1.0");
  EXPECT_TRUE(exists(store()));
}

}  // namespace
}  // namespace kivo::test
