// The daemon's state files across two runs: a start on an empty configuration directory writes
// the reset forms and the main app; a restart loads them and keeps what they hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "child_process.h"
#include "test_support.h"

namespace {

using kivo::test::ChildProcess;
using kivo::test::exists;
using kivo::test::exit_code;
using kivo::test::read_file;
using kivo::test::TempDir;
using kivo::test::wait_for_text;
using kivo::test::write_file;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kDaemon = KIVO_BINARY_DIR "/updater/kivo_updater";
constexpr auto kDeadline = 60s;

constexpr const char *kMainAlone =
    "{\n    \"apps\": [\n        {\n            \"is_main\": true,\n"
    "            \"name\": \"KIVO_X64_LINUX\",\n            \"version\": \"645\",\n"
    "            \"history_version\": [],\n            \"flags\": [\n"
    "                \"PRESERVE_CONF\"\n            ]\n        }\n    ]\n}";
constexpr const char *kTasksReset = "{\n    \"pending\": [],\n    \"completed\": []\n}";

// Runs the daemon (debug mode, so the console shows the start callback's DEBUG lines) until the
// task processor has loaded the state, then stops it with SIGTERM.
void run_once(const std::string &root, const std::string &out) {
  ChildProcess child({kDaemon, "-D", "--install_path", root, "--node_id", "n-1"}, out);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(wait_for_text(child.stderr_path(), "completed task list:", kDeadline))
      << child.stderr_text();
  ASSERT_TRUE(wait_for_text(child.stderr_path(), "Event loop start!", kDeadline));
  ASSERT_TRUE(child.signal(SIGTERM));
  const auto status = child.wait(kDeadline);
  ASSERT_TRUE(status) << "daemon did not stop";
  EXPECT_EQ(exit_code(*status), 0) << child.stderr_text();
}

TEST(StateFiles, EmptyConfigurationDirectoryThenRestart) {
  TempDir root;
  TempDir out;
  const std::string conf = root / "etc/kivo/kivo_updater";
  run_once(root.path(), out.path());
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
  TempDir out2;
  run_once(root.path(), out2.path());
  EXPECT_EQ(read_file(conf + "/apps.json"), kMainAlone);
  EXPECT_EQ(read_file(conf + "/tasks.json"), tasks);
  const std::string console = read_file(out2 / "stderr");
  EXPECT_THAT(console, HasSubstr("get app from config success"));
  EXPECT_THAT(console, HasSubstr("error_msg: Package not exist"));
  EXPECT_THAT(console, ::testing::Not(HasSubstr("reseting file")));
}

}  // namespace
