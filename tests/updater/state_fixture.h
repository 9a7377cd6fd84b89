// A daemon state in a temporary directory: option record, log, config record and the package,
// app and task containers, torn down in shutdown order.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kivo_app.h"
#include "kivo_config.h"
#include "kivo_option.h"
#include "kivo_package.h"
#include "kivo_task.h"
#include "kivo_task_work.h"
#include "libkivo_log.h"
#include "test_support.h"

namespace kivo::test {

/// The state files as jansson writes them: the two reset forms and the main app alone.
inline constexpr const char *kAppsReset = "{\n    \"apps\": []\n}";
inline constexpr const char *kTasksReset = "{\n    \"pending\": [],\n    \"completed\": []\n}";
inline constexpr const char *kMainAlone =
    "{\n"
    "    \"apps\": [\n"
    "        {\n"
    "            \"is_main\": true,\n"
    "            \"name\": \"KIVO_X64_LINUX\",\n"
    "            \"version\": \"645\",\n"
    "            \"history_version\": [],\n"
    "            \"flags\": [\n"
    "                \"PRESERVE_CONF\"\n"
    "            ]\n"
    "        }\n"
    "    ]\n"
    "}";

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    libkivo_log_init(0, 0, (dir / "log").c_str(), "kivo_updater.log");
    kivo_option_info = std::make_unique<kivo_option>();
    kivo_option_info->install_path = dir / "install";
    kivo_option_info->config_path = dir / "etc";
    kivo_option_info->package_path = dir / "packages";
    ASSERT_EQ(kivo_config_init(), 0);
    ASSERT_EQ(kivo_package_init(), 0);
    ASSERT_EQ(kivo_app_init(), 0);
    ASSERT_EQ(kivo_task_init(), 0);
    kivo_task_work_reload();  // read from this test's configuration directory
  }
  void TearDown() override {
    kivo_task_destroy();
    kivo_app_destroy();
    kivo_package_list_destroy();
    kivo_config_destroy();
    kivo_option_info.reset();
    libkivo_log_init(0, 6, nullptr, nullptr);
  }

  /// Log text written since the last call.
  std::string take_log() {
    libkivo_log_record();
    const std::string path = dir / "log/kivo_updater.log";
    std::string text = read_file(path);
    write_file(path, "");
    return text;
  }
  std::string apps_json() const { return dir / "etc/apps.json"; }
  std::string tasks_json() const { return dir / "etc/tasks.json"; }
  std::string store() const { return dir / "packages"; }

  /// Writes P/app/version/kpkg_info.json with the required members (and EXTRA members appended,
  /// e.g. ",\"size\": 5").
  void put_package(const std::string &app, const std::string &version,
                   const std::string &extra = "") {
    const std::string vdir = store() + "/" + app + "/" + version;
    ASSERT_EQ(kivo_mkdir_recursive(vdir.c_str(), 0755), 0);
    write_file(vdir + "/kpkg_info.json",
               "{\"app_name\": \"" + app + "\", \"version\": \"" + version +
                   "\", \"src\": \"http://s\", \"filename\": \"p.kpkg\", \"sha256sum\": \"ab\", "
                   "\"installation_path\": \"/opt/" +
                   app + "\"" + extra + "}");
  }

  TempDir dir;
};

}  // namespace kivo::test
