#include "kivo_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "kivo_json.h"
#include "state_fixture.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;

using ConfigTest = StateTest;

TEST_F(ConfigTest, InitFormsPathsAndCreatesDirectories) {
  EXPECT_STREQ(kivo_config_get_apps_json_file(), apps_json().c_str());
  EXPECT_STREQ(kivo_config_get_tasks_json_file(), tasks_json().c_str());
  for (const char *sub : {"install", "etc", "packages"}) {
    struct stat st {};
    EXPECT_EQ(stat((dir / sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
  }
}

TEST_F(ConfigTest, InitRemovesTemporaryFilesOfInterruptedWrites) {
  write_file(apps_json(), "{\"apps\": []}");
  write_file(apps_json() + ".tmp.77.0", "{\"ap");
  write_file(tasks_json() + ".tmp.77.1", "");
  const std::vector<std::string> stale = {
      dir / "etc/rollback.json.tmp.77.2", dir / "etc/task_attempts.json.tmp.77.3",
      dir / "etc/received_tasks.json.tmp.77.4", dir / "etc/preserve/web/owner.json.tmp.77.5"};
  std::filesystem::create_directories(dir / "etc/preserve/web");
  for (const auto &file : stale) {
    write_file(file, "{");
  }
  write_file(dir / "etc/notes.tmp.1", "not ours");
  kivo_config_destroy();
  ASSERT_EQ(kivo_config_init(), 0);
  EXPECT_FALSE(exists(apps_json() + ".tmp.77.0"));
  EXPECT_FALSE(exists(tasks_json() + ".tmp.77.1"));
  for (const auto &file : stale) {
    EXPECT_FALSE(exists(file)) << file;
  }
  EXPECT_TRUE(exists(dir / "etc/notes.tmp.1"));
  EXPECT_EQ(read_file(apps_json()), "{\"apps\": []}");
}

// A write that keeps failing for one reason is an ERROR once; its reason stays known until the
// file is written again.
TEST_F(ConfigTest, RepeatedWriteFailuresAreLoggedOnceAndRemembered) {
  const std::string file = dir / "missing/state.json";
  json_ptr root(json_object());
  take_log();
  EXPECT_EQ(kivo_config_write_json(file.c_str(), root.get()), -1);
  EXPECT_EQ(kivo_config_write_json(file.c_str(), root.get()), -1);
  const std::string log = take_log();
  EXPECT_EQ(count_of(log, "ERROR[4]: Error opening file for writing: " + file +
                              ": No such file or directory"),
            1u);
  EXPECT_THAT(log, HasSubstr("DEBUG[0]: Error opening file for writing: " + file));
  EXPECT_EQ(kivo_config_write_failure(file), "No such file or directory");
  std::filesystem::create_directories(dir / "missing");
  EXPECT_EQ(kivo_config_write_json(file.c_str(), root.get()), 0);
  EXPECT_EQ(kivo_config_write_failure(file), std::nullopt);
  EXPECT_THAT(take_log(), HasSubstr("INFO[1]: " + file + " written again"));
}

TEST_F(ConfigTest, RootConfigPathGivesSingleSeparator) {
  kivo_config_destroy();
  kivo_option_info->config_path = "";
  kivo_option_info->install_path = dir.path();
  ASSERT_EQ(kivo_config_init(), 0);
  EXPECT_STREQ(kivo_config_get_apps_json_file(), "/apps.json");
  EXPECT_STREQ(kivo_config_get_tasks_json_file(), "/tasks.json");
}

TEST_F(ConfigTest, NoRecordBeforeInitOrAfterDestroy) {
  kivo_config_destroy();
  EXPECT_EQ(kivo_config_get_apps_json_file(), nullptr);
  EXPECT_EQ(kivo_config_get_tasks_json_file(), nullptr);
  EXPECT_EQ(kivo_config_reset_apps_json_file(), -1);
  EXPECT_EQ(kivo_config_reset_tasks_json_file(), -1);
  kivo_config_destroy();  // a second destroy does nothing
}

TEST_F(ConfigTest, InitFailsWithoutPackagePathOrOptions) {
  kivo_config_destroy();
  kivo_option_info->package_path.reset();
  EXPECT_EQ(kivo_config_init(), -1);
  EXPECT_EQ(kivo_config_get_apps_json_file(), nullptr);
  kivo_option_info.reset();
  EXPECT_EQ(kivo_config_init(), -1);
}

TEST_F(ConfigTest, ResetFormsAreExactlyWhatJanssonWrites) {
  write_file(apps_json(), "garbage that is longer than the reset form");
  ASSERT_EQ(kivo_config_reset_apps_json_file(), 0);
  ASSERT_EQ(kivo_config_reset_tasks_json_file(), 0);
  EXPECT_EQ(read_file(apps_json()), kAppsReset);
  EXPECT_EQ(read_file(tasks_json()), kTasksReset);
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("reseting file " + apps_json()));
  EXPECT_THAT(log, HasSubstr("reseting file " + tasks_json()));
}

TEST_F(ConfigTest, ResetInMissingDirectoryFails) {
  kivo_config_info->tasks_json_file = dir / "missing/tasks.json";
  EXPECT_EQ(kivo_config_reset_tasks_json_file(), -1);
  EXPECT_THAT(take_log(), HasSubstr("ERROR[4]: Error opening file for writing"));
  EXPECT_FALSE(exists(dir / "missing"));
}

}  // namespace
}  // namespace kivo::test
