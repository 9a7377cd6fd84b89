// The task processor's start callback on fresh and used nodes, and the state lists used from
// several threads the way the daemon's threads use them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kivo_json.h"
#include "kivo_task_process.h"
#include "state_fixture.h"

namespace kivo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using StartTest = StateTest;

// With no state files at all, loading fails for both and each file is reset. Startup must go on
// past that failure, since the main app is added only after the failed load.
TEST_F(StartTest, EmptyConfigurationDirectoryGetsResetFormsAndMainApp) {
  // rmdir succeeds only on an existing, empty directory, so this also proves that the fixture left
  // the store empty. Init then has to create it again.
  ASSERT_EQ(::rmdir(store().c_str()), 0);
  task_processor_thread_func.init(nullptr);
  // apps.json no longer holds its reset form here, because the main app check saves the list after
  // the reset; tasks.json gets no such second write.
  EXPECT_EQ(read_file(apps_json()), kMainAlone);
  EXPECT_EQ(read_file(tasks_json()), kTasksReset);
  EXPECT_TRUE(exists(store()));
  const std::string log = take_log();
  const std::vector<std::string> order = {"task_processor_thread_init_callback",
                                          "checking local packages",
                                          "package list:",
                                          "geting app from config",
                                          "reseting file " + apps_json(),
                                          "check main app",
                                          "add main app success",
                                          "app list:",
                                          "geting task from config",
                                          "reseting file " + tasks_json(),
                                          "pending task list:",
                                          "completed task list:"};
  size_t at = 0;
  for (const std::string &line : order) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << log;
    // The next search starts at this match, so a message logged too early is not accepted for a
    // later step.
    at = found;
  }
  task_processor_thread_func.loop(nullptr);
  task_processor_thread_func.stop(nullptr);
  // The earlier take_log emptied the file, so this text can only come from the loop and stop
  // calls.
  EXPECT_THAT(take_log(), HasSubstr("DEBUG[0]: task_processor_thread_stop_callback"));
}

// The history ring starts full: 640 is installed with 639, 638 and 637 behind it. Moving to 645
// pushes 640 in as the newest entry and 637 out, and the package of 637 goes with it.
TEST_F(StartTest, NodeWithHistoryMovesMainAppAndPrunes) {
  for (const char *v : {"640", "639", "638", "637"}) {
    put_package("KIVO_X64_LINUX", v);
  }
  put_package("web", "1.0");
  ASSERT_EQ(kivo_mkdir_recursive((store() + "/web/0.9").c_str(), 0755), 0);  // no record
  write_file(apps_json(), R"({"apps": [
      {"name": "web", "version": "1.0", "flags": ["HOLD"]},
      {"is_main": true, "name": "KIVO_X64_LINUX", "version": "640",
       "history_version": ["639", "638", "637"], "flags": ["PRESERVE_CONF"]}]})");
  write_file(tasks_json(), R"({"pending": [{"id": 3, "app_name": "web", "target_version": "2.0",
      "action": "install", "status": "DOWNLOADING", "status_time": 5}],
      "completed": [{"id": 2, "app_name": "web", "action": "install", "status": "ERROR",
      "status_time": 4, "error_msg": "Package not exist"}]})");
  task_processor_thread_func.init(nullptr);

  const kivo_app *main = kivo_app_find_by_name("KIVO_X64_LINUX", true);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->version, "645");
  EXPECT_THAT(kivo_app_history(*main), ElementsAre("640", "639", "638"));
  EXPECT_FALSE(exists(store() + "/KIVO_X64_LINUX/637"));
  // The directory and the in-memory record are checked separately, as removing one does not prove
  // that the other went too.
  EXPECT_EQ(kivo_package_find("KIVO_X64_LINUX", "637", true, true), nullptr);
  EXPECT_TRUE(exists(store() + "/KIVO_X64_LINUX/638/kpkg_info.json"));
  EXPECT_FALSE(exists(store() + "/web/0.9"));
  // Compares addresses: the link made while loading must still point at the record that the
  // package list holds.
  EXPECT_EQ(kivo_app_find_by_name("web", true)->package,
            kivo_package_find("web", "1.0", true, true));
  EXPECT_THAT(read_file(apps_json()), HasSubstr("\"version\": \"645\""));
  EXPECT_EQ(kivo_pending_task_list->count, 1u);
  EXPECT_EQ(kivo_completed_task_list->head->data->error_msg, "Package not exist");
}

// The daemon's threads: the task processor holds pending then completed, then the package list
// and the app list while it saves; the report holds pending and completed and resets completed; the
// command listener changes app flags; the update check appends received tasks.
TEST_F(StartTest, ThreadsUseTheListsInTheirLockOrder) {
  task_processor_thread_func.init(nullptr);
  constexpr int kRounds = 60;
  std::atomic<bool> failed{false};
  auto processor = std::thread([&] {
    for (int i = 0; i < kRounds; ++i) {
      {
        std::lock_guard p(kivo_pending_task_list->mutex);
        std::lock_guard c(kivo_completed_task_list->mutex);
        auto t = std::make_unique<kivo_task>();
        t->id = i;
        t->app_name = "app";
        t->status = KIVO_TASK_STATUS_INSTALLED;
        kivo_list_tail_add(kivo_completed_task_list.get(), std::move(t), false);
        std::lock_guard k(kivo_package_list->mutex);
        std::lock_guard a(kivo_app_list->mutex);
        // Round 0 creates the record and later rounds update it. The ring is full after three
        // updates, so from round 4 on each update evicts a version and enters the package list,
        // which is why that mutex is held here.
        if (kivo_app_find_by_name("app", false) == nullptr) {
          kivo_app_list_add(kivo_app_create_new("app", "1", nullptr), false);
        } else {
          kivo_app_version_update(kivo_app_find_by_name("app", false), std::to_string(i).c_str(),
                                  true, false, false);
        }
        failed = failed || kivo_set_app_config(false) != 0;
        failed = failed || kivo_task_save_to_config(false, false) != 0;
      }
      // The block above has ended and released its mutexes, so this save and the main app check
      // below take their own.
      failed = failed || kivo_task_save_to_config(true, true) != 0;
      kivo_app_check_main(true, true, true);
    }
  });
  auto report = std::thread([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard p(kivo_pending_task_list->mutex);
      std::lock_guard c(kivo_completed_task_list->mutex);
      kivo_completed_task_list_reset(false);
      failed = failed || kivo_task_save_to_config(false, false) != 0;
    }
  });
  auto command = std::thread([&] {
    for (int i = 0; i < kRounds; ++i) {
      {
        // Held across lookup and change, because the processor thread modifies records in the same
        // list. The save below runs after the release and locks for itself.
        std::lock_guard a(kivo_app_list->mutex);
        if (kivo_app *app = kivo_app_find_by_name("KIVO_X64_LINUX", false)) {
          app->flags ^= APP_FLAG_HOLD;
        }
      }
      failed = failed || kivo_set_app_config(true) != 0;
    }
  });
  auto check = std::thread([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto proto = std::make_unique<kivo_proto_task>();
      proto->app_name = "x";
      proto->id = i;
      kivo_proto_task_list_add(std::move(proto), true);
    }
  });
  // All threads must have ended before the counts below are read without a mutex.
  for (auto *t : {&processor, &report, &command, &check}) {
    t->join();
  }
  EXPECT_FALSE(failed);
  // None of the four threads takes entries off this list, so all 60 additions must still be there.
  EXPECT_EQ(kivo_proto_task_list->count, static_cast<uint64_t>(kRounds));
  // Every writer left a whole file.
  for (const std::string &file : {apps_json(), tasks_json()}) {
    // The parser rejects both a truncated document and trailing text, so overlapping or partial
    // writes would show up here.
    json_error_t error{};
    json_ptr root(json_loads(read_file(file).c_str(), 0, &error));
    EXPECT_NE(root, nullptr) << file << ": " << error.text;
  }
  // The main app from init plus the single record "app"; repeated main app checks must not add
  // another.
  EXPECT_EQ(kivo_app_list->count, 2u);
}

}  // namespace
}  // namespace kivo::test
