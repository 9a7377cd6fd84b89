// The daemon's state files across two runs: a start on an empty configuration directory writes
// the reset forms and the main app; a restart loads them and keeps what they hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "daemon_fixture.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;

constexpr const char *kMainAlone =
    "{\n    \"apps\": [\n        {\n            \"is_main\": true,\n"
    "            \"name\": \"KIVO_X64_LINUX\",\n            \"version\": \"645\",\n"
    "            \"history_version\": [],\n            \"flags\": [\n"
    "                \"PRESERVE_CONF\"\n            ]\n        }\n    ]\n}";
constexpr const char *kTasksReset = "{\n    \"pending\": [],\n    \"completed\": []\n}";

// Runs the daemon (debug mode, so the console shows the start callback's DEBUG lines) until the
// task processor has loaded the state, then stops it with SIGTERM. Its output goes to OUT.
void run_once(const std::string &root, const std::string &out) {
  UpdaterProcess daemon;
  daemon.start({"-D", "--install_path", root, "--node_id", "n-1"}, out);
  ASSERT_TRUE(wait_for_text(daemon->stderr_path(), "completed task list:", kDaemonDeadline))
      << daemon->stderr_text();
  daemon.wait_debug_ready();
  daemon.stop();
}

TEST(StateFiles, EmptyConfigurationDirectoryThenRestart) {
  TempDir root;
  // The consoles lie beside the root, in the directory the daemon's private /tmp keeps.
  const std::string out = root / "out";
  std::filesystem::create_directories(out);
  const std::string conf = root / "etc/kivo/kivo_updater";
  ASSERT_NO_FATAL_FAILURE(run_once(root.path(), out));
  EXPECT_EQ(read_file(conf + "/apps.json"), kMainAlone);
  EXPECT_EQ(read_file(conf + "/tasks.json"), kTasksReset);
  EXPECT_TRUE(exists(conf + "/packages"));

  // A second run finds the files usable: nothing is reset, the unreported result stays.
  const std::string tasks =
      "{\n    \"pending\": [],\n    \"completed\": [\n        {\n            \"id\": 9,\n"
      "            \"app_name\": \"web\",\n            \"action\": \"install\",\n"
      "            \"status\": \"ERROR\",\n            \"status_time\": 5,\n"
      "            \"error_msg\": \"Package not exist\"\n        }\n    ]\n}";
  write_file(conf + "/tasks.json", tasks);
  const std::string out2 = root / "out2";
  std::filesystem::create_directories(out2);
  ASSERT_NO_FATAL_FAILURE(run_once(root.path(), out2));
  EXPECT_EQ(read_file(conf + "/apps.json"), kMainAlone);
  EXPECT_EQ(read_file(conf + "/tasks.json"), tasks);
  const std::string console = read_file(out2 + "/stderr");
  EXPECT_THAT(console, HasSubstr("get app from config success"));
  EXPECT_THAT(console, HasSubstr("error_msg: Package not exist"));
  EXPECT_THAT(console, ::testing::Not(HasSubstr("reseting file")));
}

}  // namespace
}  // namespace kivo::test
