#include "kivo_option.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kivo_common.h"
#include "test_support.h"

namespace {

using kivo::test::exists;
using kivo::test::read_file;
using kivo::test::TempDir;
using kivo::test::write_file;

// Runs the option parser over ARGS as the program's arguments.
void parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kivo_updater");
  std::vector<char *> argv;
  for (std::string &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  kivo_option_reset();
  kivo_getopt(static_cast<int>(args.size()), argv.data(), kivo_option_table, KIVO_OPTION_COUNT);
}

struct option_case {
  const char *title;
  std::vector<std::string> args;
  std::string install_path;
  std::string config_path;
  unsigned debug;
  std::optional<std::string> node_id;
  int32_t check_update_time;
  int32_t reporte_task_time;
};

class Options : public ::testing::TestWithParam<option_case> {};

TEST_P(Options, ParsePathsAndValues) {
  const option_case &c = GetParam();
  testing::internal::CaptureStderr();
  parse(c.args);
  testing::internal::GetCapturedStderr();
  const kivo_option &o = *kivo_option_info;
  EXPECT_EQ(o.install_path, c.install_path);
  EXPECT_EQ(o.config_path, c.config_path);
  EXPECT_EQ(o.debug, c.debug);
  EXPECT_EQ(o.node_id, c.node_id);
  EXPECT_EQ(o.check_update_time, c.check_update_time);
  EXPECT_EQ(o.reporte_task_time, c.reporte_task_time);
  EXPECT_FALSE(o.package_path);
  kivo_option_destroy();
}

const char *const kDefaultConfig = "/etc/kivo/kivo_updater";

// Periods in whole seconds; a value below 1 leaves the default.
TEST(TaskPeriod, DefaultsToTenAndTakesPositiveSeconds) {
  const std::pair<std::vector<std::string>, unsigned> cases[] = {{{}, 10},
                                                                 {{"--task_period", "1"}, 1},
                                                                 {{"--task_period", "0"}, 10},
                                                                 {{"--task_period", "-5"}, 10},
                                                                 {{"--task_period", "x"}, 10}};
  for (const auto &[args, period] : cases) {
    parse(args);
    EXPECT_EQ(kivo_option_info->task_period, period) << (args.empty() ? "" : args[1]);
    kivo_option_destroy();
  }
}

// The back-off factor: any positive finite number; anything else leaves 1.
TEST(RetryScale, DefaultsToOneAndTakesPositiveFactors) {
  const std::pair<std::vector<std::string>, double> cases[] = {{{}, 1.0},
                                                               {{"--retry_scale", "0.01"}, 0.01},
                                                               {{"--retry_scale=2"}, 2.0},
                                                               {{"--retry_scale", "0"}, 1.0},
                                                               {{"--retry_scale", "-1"}, 1.0},
                                                               {{"--retry_scale", "x"}, 1.0},
                                                               {{"--retry_scale", "0.5s"}, 1.0},
                                                               {{"--retry_scale", "inf"}, 1.0},
                                                               {{"--retry_scale", "nan"}, 1.0}};
  for (const auto &[args, factor] : cases) {
    parse(args);
    EXPECT_DOUBLE_EQ(kivo_option_info->retry_scale, factor) << (args.empty() ? "" : args.back());
    kivo_option_destroy();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Options,
    ::testing::Values(
        option_case{"defaults", {}, "", kDefaultConfig, 0, std::nullopt, 0, 0},
        option_case{"install_path_derives_config_path",
                    {"--install_path", "/opt/x/"},
                    "/opt/x",
                    "/opt/x/etc/kivo/kivo_updater",
                    0,
                    std::nullopt,
                    0,
                    0},
        option_case{"install_path_root",
                    {"--install_path", "/"},
                    "",
                    kDefaultConfig,
                    0,
                    std::nullopt,
                    0,
                    0},
        option_case{"config_path_after_install_path_wins",
                    {"--install_path=/opt/x", "--config_path=/c/"},
                    "/opt/x",
                    "/c",
                    0,
                    std::nullopt,
                    0,
                    0},
        option_case{"config_path_before_install_path_wins",
                    {"--config_path", "/c", "--install_path", "/opt/x"},
                    "/opt/x",
                    "/c",
                    0,
                    std::nullopt,
                    0,
                    0},
        option_case{"config_path_alone", {"--config_path", "/c"}, "", "/c", 0, std::nullopt, 0, 0},
        option_case{"d", {"-d"}, "", kDefaultConfig, 1, std::nullopt, 0, 0},
        option_case{"D", {"-D"}, "", kDefaultConfig, 2, std::nullopt, 0, 0},
        option_case{
            "last_debug_option_wins", {"-D", "-d"}, "", kDefaultConfig, 1, std::nullopt, 0, 0},
        option_case{"combined_short_options", {"-dD"}, "", kDefaultConfig, 2, std::nullopt, 0, 0},
        option_case{
            "node_id_kept_as_given", {"--node_id", " a/b "}, "", kDefaultConfig, 0, " a/b ", 0, 0},
        option_case{"intervals_as_atoi",
                    {"--check_update_time", "15x", "--reporte_task_time", "-3"},
                    "",
                    kDefaultConfig,
                    0,
                    std::nullopt,
                    15,
                    -3},
        option_case{"interval_text_is_zero",
                    {"--check_update_time", "abc"},
                    "",
                    kDefaultConfig,
                    0,
                    std::nullopt,
                    0,
                    0},
        option_case{"unknown_option_skipped",
                    {"-x", "--bogus", "-d"},
                    "",
                    kDefaultConfig,
                    1,
                    std::nullopt,
                    0,
                    0},
        option_case{
            "missing_argument_skipped", {"--node_id"}, "", kDefaultConfig, 0, std::nullopt, 0, 0},
        option_case{"non_options_ignored",
                    {"word", "-d", "other"},
                    "",
                    kDefaultConfig,
                    1,
                    std::nullopt,
                    0,
                    0}),
    [](const auto &param_info) { return std::string(param_info.param.title); });

// Runs kivo_option_init over ARGS and exits with 42 when it returns.
[[noreturn]] void init_and_exit(std::vector<std::string> args) {
  args.insert(args.begin(), "kivo_updater");
  std::vector<char *> argv;
  for (std::string &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  kivo_option_init(static_cast<int>(args.size()), argv.data());
  exit(42);
}

class OptionInit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  TempDir dir;
};

TEST_F(OptionInit, FirstArgumentTestAndExitStatuses) {
  EXPECT_EXIT(init_and_exit({"status"}), ::testing::ExitedWithCode(1), "Unknown option: status\n");
  EXPECT_EXIT(init_and_exit({"-x", "-d"}), ::testing::ExitedWithCode(1), "Unknown option: -x");
  EXPECT_EXIT(init_and_exit({"-v", "--install_path", dir.path()}), ::testing::ExitedWithCode(0),
              "current version: 645\n");
  // The first argument is tested for an option form inside it; the parser then refuses an option
  // it does not know, naming it, with the usage.
  EXPECT_EXIT(init_and_exit({"--node_idx", "-d", "--install_path", dir.path()}),
              ::testing::ExitedWithCode(1), "unrecognized option '--node_idx'\n\nUsage: ");
  EXPECT_EXIT(init_and_exit({"--help"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(init_and_exit({"--version"}), ::testing::ExitedWithCode(0), "current version: 645\n");
  // Arguments that are no options are still ignored.
  EXPECT_EXIT(init_and_exit({"-d", "status", "--install_path", dir.path()}),
              ::testing::ExitedWithCode(42), "");
}

// Writes a line on standard error before and after kivo_option_init in daemon mode.
[[noreturn]] void init_between_lines(const std::string &install) {
  fprintf(stderr, "before\n");
  std::vector<std::string> args = {"kivo_updater", "--install_path", install};
  std::vector<char *> argv = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  kivo_option_init(3, argv.data());
  fprintf(stderr, "after\n");
  exit(42);
}

TEST_F(OptionInit, DaemonModeSilencesStandardStreams) {
  EXPECT_EXIT(init_between_lines(dir.path()), ::testing::ExitedWithCode(42),
              ::testing::AllOf(::testing::HasSubstr("before\n"),
                               ::testing::Not(::testing::HasSubstr("after"))));
}

class PackagePath : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo_option_reset();
    kivo_option_info->install_path = dir.path();
  }
  void TearDown() override { kivo_option_destroy(); }
  std::string file() const { return dir / "etc/kivo/kivo_updater/package_path"; }
  TempDir dir;
};

TEST_F(PackagePath, MissingFileSettlesDefaultStoreAndWritesTheFile) {
  kivo_get_package_path();
  std::string store = dir / "etc/kivo/kivo_updater/packages";
  EXPECT_EQ(kivo_option_info->package_path, store);
  EXPECT_EQ(read_file(file()), store) << "one line without a newline";
}

TEST_F(PackagePath, FileContentIsUsedWithoutItsNewlineAndTrailingSlash) {
  ASSERT_EQ(kivo_mkdir_recursive((dir / "etc/kivo/kivo_updater").c_str(), 0755), 0);
  ASSERT_EQ(kivo_mkdir_recursive((dir / "store").c_str(), 0755), 0);
  write_file(file(), dir / "store/\n");
  kivo_get_package_path();
  EXPECT_EQ(kivo_option_info->package_path, dir / "store");
  EXPECT_EQ(read_file(file()), dir / "store");
}

TEST_F(PackagePath, UnreadableOrEmptyFileSettlesNothing) {
  ASSERT_EQ(kivo_mkdir_recursive((dir / "etc/kivo/kivo_updater").c_str(), 0755), 0);
  write_file(file(), "");
  testing::internal::CaptureStderr();
  kivo_get_package_path();
  EXPECT_FALSE(kivo_option_info->package_path);
  ASSERT_EQ(unlink(file().c_str()), 0);
  ASSERT_EQ(mkdir(file().c_str(), 0755), 0);  // opens, but yields no line
  kivo_get_package_path();
  EXPECT_FALSE(kivo_option_info->package_path);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("fgets"), std::string::npos);
}

TEST_F(PackagePath, SetReplacesLongerContentAndCreatesTheDirectory) {
  EXPECT_EQ(kivo_set_package_path("/a/very/long/store/path/"), 0);
  EXPECT_EQ(kivo_set_package_path("/b"), 0);
  EXPECT_EQ(read_file(file()), "/b");
  EXPECT_EQ(kivo_option_info->package_path, "/b");
  EXPECT_FALSE(exists(file() + ".tmp"));
}

TEST_F(PackagePath, SetClearsLeftoversAndReportsFailures) {
  ASSERT_EQ(kivo_mkdir_recursive((dir / "etc/kivo/kivo_updater").c_str(), 0755), 0);
  write_file(file() + ".tmp.12.0", "/half");
  ASSERT_EQ(kivo_set_package_path("/s"), 0);
  EXPECT_FALSE(exists(file() + ".tmp.12.0")) << "left by a write a crash interrupted";
  EXPECT_EQ(read_file(file()), "/s");

  struct Case {
    const char *what;
    std::function<void()> arrange;
    const char *perror_label;
  };
  const Case cases[] = {
      {"the file is a directory",
       [&] {
         ASSERT_EQ(unlink(file().c_str()), 0);
         ASSERT_EQ(mkdir(file().c_str(), 0755), 0);
       },
       "fwrite: "},
      {"its directory is a file",
       [&] {
         ASSERT_EQ(rmdir(file().c_str()), 0);
         ASSERT_EQ(rmdir((dir / "etc/kivo/kivo_updater").c_str()), 0);
         write_file(dir / "etc/kivo/kivo_updater", "");
       },
       "fopen: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    testing::internal::CaptureStderr();
    EXPECT_EQ(kivo_set_package_path("/t"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.perror_label), std::string::npos);
  }
}

struct node_id_case {
  const char *content;  // nullptr: no file
  int result;
  std::optional<std::string> node_id;
};

TEST_F(PackagePath, NodeIdFromTheMonitorRecord) {
  const node_id_case cases[] = {
      {nullptr, -1, std::nullopt},
      {R"({"node_id":""})", -1, std::nullopt},
      {R"({"node_id":5})", -1, std::nullopt},
      {R"({"node_id":"node-7","other":1})", 0, "node-7"},
      {R"({"node_id":"0123456789012345678901234567890123456789"})", 0,
       "0123456789012345678901234567890"},
  };
  ASSERT_EQ(kivo_mkdir_recursive((dir / "etc/kivo/kivo_monitor").c_str(), 0755), 0);
  for (const node_id_case &c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    kivo_option_info->node_id.reset();
    if (c.content != nullptr) {
      write_file(dir / "etc/kivo/kivo_monitor/node_info.json", c.content);
    }
    EXPECT_EQ(kivo_get_node_id_from_config(), c.result);
    EXPECT_EQ(kivo_option_node_id(), c.node_id);
  }
}

}  // namespace
