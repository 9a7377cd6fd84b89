#include "kivo_package_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "exchange_fixture.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char *kGood =
    R"({"app_name":"web","version":"2.0","filename":"web_2.0.kpkg","md5sum":"m5",)"
    R"("sha256sum":"s256","installation_path":"/opt/web","size":1024,"unpacked_size":4096,)"
    R"("data_type":"url","data_url":"https://d/web.tar","priority":70,"architecture":"x86_64",)"
    R"("section":"net","package_type":"deb","preserve_paths":["a",5,"b"],)"
    R"("conflicting_apps":["old-web"],"unknown":1})";

constexpr const char *kFetched =
    R"({"app_name":"web","version":"2.0","filename":"web_2.0.kpkg","sha256sum":"s256",)"
    R"("installation_path":"/opt/web","preserve_paths":["etc/web.conf"]})";

std::unique_ptr<kivo_package> parse(const std::string &text, const char *name = "web",
                                    const char *version = "2.0", bool is_main = false) {
  return kivo_package_config_parse(text.data(), text.size(), name, version, is_main);
}

using ManifestParseTest = StateTest;

TEST_F(ManifestParseTest, AllMembers) {
  auto p = parse(kGood);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->app_name, "web");
  EXPECT_EQ(p->version, "2.0");
  EXPECT_EQ(p->filename, "web_2.0.kpkg");
  EXPECT_EQ(p->md5sum, "m5");
  EXPECT_EQ(p->sha256sum, "s256");
  EXPECT_EQ(p->installation_path, "/opt/web");
  EXPECT_EQ(p->size, 1024u);
  EXPECT_EQ(p->unpacked_size, 4096u);
  EXPECT_EQ(p->data_type, KIVO_PACKAGE_DATA_TYPE_URL);
  EXPECT_EQ(p->data_url, "https://d/web.tar");
  EXPECT_EQ(p->priority, 70);
  EXPECT_EQ(p->architecture, "x86_64");
  EXPECT_EQ(p->section, "net");
  EXPECT_EQ(p->package_type, KIVO_PACKAGE_TYPE_DEB);
  ASSERT_EQ(p->preserve_paths.size(), 3u);
  EXPECT_EQ(p->preserve_paths[0], "a");
  EXPECT_FALSE(p->preserve_paths[1].has_value());
  EXPECT_EQ(p->preserve_paths[2], "b");
  ASSERT_EQ(p->conflicting_apps.size(), 1u);
  EXPECT_FALSE(p->src.has_value());
}

TEST_F(ManifestParseTest, Rules) {
  struct Case {
    const char *name;
    std::string text;
    const char *error;  // nullptr: accepted
  };
  const std::string base = R"("filename":"f.kpkg","sha256sum":"s","installation_path":"/opt/w")";
  const Case cases[] = {
      {"not json", "{", "json_loadb failed: on line 1:"},
      {"array", "[1]", "json_is_object failed"},
      {"name in other case", R"({"app_name":"WEB","version":"2.0",)" + base + "}",
       "app_name invalid"},
      {"name missing", R"({"version":"2.0",)" + base + "}", "app_name invalid"},
      {"other version", R"({"app_name":"web","version":"2.1",)" + base + "}", "version invalid"},
      {"version number", R"({"app_name":"web","version":2.0,)" + base + "}", "version invalid"},
      {"no filename",
       R"({"app_name":"web","version":"2.0","sha256sum":"s","installation_path":"/o"})",
       "filename invalid"},
      {"filename with path",
       R"({"app_name":"web","version":"2.0","filename":"../../etc/x","sha256sum":"s",)"
       R"("installation_path":"/o"})",
       "filename invalid"},
      {"no digest",
       R"({"app_name":"web","version":"2.0","filename":"f","md5sum":5,"installation_path":"/o"})",
       "md5sum or sha256sum invalid"},
      {"no installation path", R"({"app_name":"web","version":"2.0","filename":"f","md5sum":"m"})",
       "installation_path invalid"},
      {"relative installation path",
       R"({"app_name":"web","version":"2.0","filename":"f","md5sum":"m",)"
       R"("installation_path":"opt/x"})",
       "installation_path is not absolute: opt/x"},
      {"url without data_url",
       R"({"app_name":"web","version":"2.0",)" + base + R"(,"data_type":"url"})",
       "data_url invalid"},
      {"only sha256", R"({"app_name":"web","version":"2.0",)" + base + "}", nullptr},
      {"URL in upper case",
       R"({"app_name":"web","version":"2.0",)" + base + R"(,"data_type":"URL","data_url":5})",
       nullptr},
      {"size as text", R"({"app_name":"web","version":"2.0",)" + base + R"(,"size":"1024"})",
       nullptr},
      {"negative size", R"({"app_name":"web","version":"2.0",)" + base + R"(,"size":-1})",
       "size invalid: -1"},
      {"unpacked size past 2^53",
       R"({"app_name":"web","version":"2.0",)" + base + R"(,"unpacked_size":9007199254740993})",
       "unpacked_size invalid: 9007199254740993"},
      {"largest negative unpacked size",
       R"({"app_name":"web","version":"2.0",)" + base + R"(,"unpacked_size":-9223372036854775808})",
       "unpacked_size invalid: -9223372036854775808"},
  };
  for (const Case &c : cases) {
    take_log();
    auto p = parse(c.text);
    const std::string log = take_log();
    if (c.error != nullptr) {
      EXPECT_FALSE(p) << c.name;
      EXPECT_THAT(log, HasSubstr(c.error)) << c.name;
    } else {
      ASSERT_TRUE(p) << c.name << ": " << log;
      EXPECT_FALSE(p->md5sum.has_value()) << c.name;
      EXPECT_EQ(p->data_type, KIVO_PACKAGE_DATA_TYPE_FILE) << c.name;
      EXPECT_FALSE(p->data_url.has_value()) << c.name;
      EXPECT_EQ(p->size, 0u) << c.name;
    }
  }
}

TEST_F(ManifestParseTest, SizesUpToTwoToTheFiftyThirdAreTaken) {
  const auto p =
      parse(R"({"app_name":"web","version":"2.0","filename":"f.kpkg","sha256sum":"s",)"
            R"("installation_path":"/opt/w","size":9007199254740992,"unpacked_size":0})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size, uint64_t{1} << 53);
  EXPECT_EQ(p->unpacked_size, 0u);
}

TEST_F(ManifestParseTest, MainAppGoesToTheInstallPath) {
  const std::string text =
      R"({"app_name":"KIVO_X64_LINUX","version":"646","filename":"k.kpkg","md5sum":"m",)"
      R"("installation_path":"/elsewhere"})";
  auto p = parse(text, "KIVO_X64_LINUX", "646", true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->installation_path, kivo_option_info->install_path);
  const std::string without =
      R"({"app_name":"KIVO_X64_LINUX","version":"646","filename":"k.kpkg","md5sum":"m"})";
  EXPECT_TRUE(parse(without, "KIVO_X64_LINUX", "646", true));
  EXPECT_FALSE(parse(without, "KIVO_X64_LINUX", "646", false));
}

// ---------------------------------------------------------------------------------------------
// Fetch from the reference server's package directory

class ManifestFetchTest : public ServedExchangeTest {
 protected:
  kivo_package *fetch(const char *app, const char *version) {
    return kivo_package_get_config_from_server(app, version, server->base_url().c_str(), true);
  }
};

TEST_F(ManifestFetchTest, EntersRecordAndReplacesSameVersion) {
  std::unique_ptr<kivo_app> app = kivo_app_create_new("web", "1.0", nullptr);
  ASSERT_TRUE(app);
  app->history_version[0] = "2.0";
  kivo_app_list_add(std::move(app), true);
  put_manifest("web", "2.0", kFetched);
  kivo_package *p = fetch("web", "2.0");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->src, server->base_url());
  EXPECT_EQ(kivo_package_find("web", "2.0", true, true), p);
  EXPECT_TRUE(exists(store() + "/web/2.0/kpkg_info.json"));
  {
    std::lock_guard lk(kivo_app_list->mutex);
    EXPECT_TRUE(kivo_app_history(*kivo_app_find_by_name("web", false)).empty());
  }
  EXPECT_THAT(read_file(apps_json()), Not(HasSubstr("2.0")));
  EXPECT_TRUE(server->logged("GET /packages/web/2.0/kpkg_config.json")) << server->log();

  // Fetching the same version again replaces the record; the registry holds one.
  take_log();
  kivo_package *again = fetch("web", "2.0");
  ASSERT_NE(again, nullptr);
  EXPECT_THAT(take_log(), HasSubstr("package web 2.0 exist"));
  auto *sub = kivo_package_sub_list_find("web", true);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->packages->count, 1u);
  EXPECT_EQ(kivo_package_find("web", "2.0", true, true), again);
}

// An installed app linked to the record of its version follows the record when it is replaced.
TEST_F(ManifestFetchTest, InstalledAppFollowsReplacedRecord) {
  kivo_app_list_add(kivo_app_create_new("db", "3.0", nullptr), true);
  put_manifest("db", "3.0",
               R"({"app_name":"db","version":"3.0","filename":"db.kpkg","md5sum":"m",)"
               R"("installation_path":"/opt/db"})");
  kivo_package *first = fetch("db", "3.0");
  ASSERT_NE(first, nullptr);
  {
    std::lock_guard lk(kivo_app_list->mutex);
    kivo_app_find_by_name("db", false)->package = first;
  }
  kivo_package *second = fetch("db", "3.0");
  ASSERT_NE(second, nullptr);
  std::lock_guard lk(kivo_app_list->mutex);
  const kivo_app *app = kivo_app_find_by_name("db", false);
  EXPECT_EQ(app->package, second);
  EXPECT_EQ(app->package->filename, "db.kpkg");
}

TEST_F(ManifestFetchTest, FailuresChangeNothing) {
  take_log();
  // 404: only the DEBUG line of the fetch.
  EXPECT_EQ(fetch("web", "3.0"), nullptr);
  std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("Fail to connect to " + server->base_url() + "."));
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
  put_manifest("web", "4.0", R"({"app_name":"web","version":"4.0"})");
  EXPECT_EQ(fetch("web", "4.0"), nullptr);
  EXPECT_THAT(take_log(), HasSubstr("filename invalid"));
  EXPECT_EQ(kivo_package_sub_list_find("web", true), nullptr);
  // Names that cannot be store paths are refused before anything is fetched.
  EXPECT_EQ(fetch("../web", "4.0"), nullptr);
  EXPECT_EQ(fetch("web", ".."), nullptr);
  EXPECT_THAT(take_log(), HasSubstr("refusing unsafe"));
  EXPECT_THAT(server->log(), Not(HasSubstr("..")));
  // A source that does not verify gets nothing.
  kivo_curl_set_ca_file(other.ca_cert);
  put_manifest("web", "2.0", kGood);
  EXPECT_EQ(fetch("web", "2.0"), nullptr);
  EXPECT_EQ(kivo_package_sub_list_find("web", true), nullptr);
}

// A version with "+" reaches the package directory by the name the server keeps it under.
TEST_F(ManifestFetchTest, VersionWithPlusIsFetchedByItsName) {
  put_manifest("web", "1.0+b1",
               R"({"app_name":"web","version":"1.0+b1","filename":"w.kpkg","md5sum":"m",)"
               R"("installation_path":"/opt/web"})");
  EXPECT_NE(fetch("web", "1.0+b1"), nullptr);
  EXPECT_THAT(server->log(), HasSubstr("GET /packages/web/1.0+b1/kpkg_config.json"));
}

// A plain-HTTP source is used with a WARN; a manifest cut after its status line is no manifest,
// and what was sent is logged on one line.
TEST_F(ManifestFetchTest, PlainSourceWarnsAndCutManifestFails) {
  const std::string manifest = std::string(kFetched) + "\n";
  // The answer is chosen by the source's path: the handler runs on another thread.
  CannedHttpServer plain([&manifest](const std::string &request) {
    const bool cut = request.find(" /cut/") != std::string::npos;
    return "HTTP/1.1 200 OK\r\nContent-Length: " +
           std::to_string(manifest.size() + (cut ? 100 : 0)) + "\r\nConnection: close\r\n\r\n" +
           manifest;
  });
  const std::string cut = plain.url("/cut");
  take_log();
  EXPECT_EQ(kivo_package_get_config_from_server("web", "2.0", cut.c_str(), true), nullptr);
  std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("WARN[3]: package source of web 2.0 is plain HTTP (" + cut + ")"));
  EXPECT_THAT(log, HasSubstr("Fail to connect to " + cut + "."));
  EXPECT_EQ(kivo_package_sub_list_find("web", true), nullptr);

  const std::string whole = plain.url("/whole");
  EXPECT_NE(kivo_package_get_config_from_server("web", "2.0", whole.c_str(), true), nullptr);
  log = take_log();
  EXPECT_EQ(count_of(log, "plain HTTP"), 1u);
  EXPECT_THAT(log, HasSubstr("recv_buf:\n" + std::string(kFetched) + "\\n\n"));
}

}  // namespace
}  // namespace kivo::test
