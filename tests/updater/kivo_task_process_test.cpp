// The task processor's state machine on the time seam: back-off, attempts per run, script
// failures, tasks without a step, a stop request, and package links that never dangle.
#include "kivo_task_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kivo_archive.h"
#include "kivo_curl.h"
#include "kivo_execute_download.h"
#include "kivo_execute_unpack.h"
#include "kivo_hash.h"
#include "kivo_package_archive.h"
#include "kivo_package_manifest.h"
#include "kivo_preserve.h"
#include "kivo_server_fixture.h"
#include "kivo_task_system.h"
#include "kivo_task_work.h"
#include "state_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ProcessTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    kivo_task_sys.pause = [this](unsigned s) { pauses.push_back(s); };
    kivo_task_sys.now = [] { return int64_t{1700000000}; };
    kivo_task_sys.now_ms = [this] { return clock_ms; };
    kivo_task_sys.wait = [this](int64_t ms) {
      waits.push_back(ms);
      clock_ms += ms;
      if (on_wait) {
        on_wait();
      }
    };
    kivo_task_sys.service_restart = [this] { ++restarts; };
  }
  void TearDown() override {
    kivo_task_system_reset();
    kivo_task_request_stop(false);
    StateTest::TearDown();
  }
  // Registers the package (APP, VERSION) from SRC with a kpkg control directory holding SCRIPT.
  kivo_package *package(const std::string &app, const std::string &version,
                        const std::string &src = "https://127.0.0.1:1") {
    auto p = std::make_unique<kivo_package>();
    p->app_name = app;
    p->version = version;
    p->src = src;
    p->filename = "p.kpkg";
    p->sha256sum = std::string(64, '0');
    p->installation_path = dir / ("opt/" + app);
    kivo_package *raw = p.get();
    EXPECT_EQ(kivo_package_add(std::move(p), true), 0);
    EXPECT_EQ(
        kivo_mkdir_recursive((store() + "/" + app + "/" + version + "/control").c_str(), 0755), 0);
    return raw;
  }
  void script(const std::string &app, const std::string &version, const std::string &name,
              const std::string &body) {
    const std::string path = store() + "/" + app + "/" + version + "/control/" + name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  kivo_task *task(int32_t id, const std::string &app, int32_t status,
                  int32_t action = KIVO_TASK_ACTION_INSTALL, const std::string &version = "1.0") {
    auto t = std::make_unique<kivo_task>();
    t->id = id;
    t->app_name = app;
    t->target_version = version;
    t->status = status;
    t->action = action;
    kivo_task *raw = t.get();
    kivo_list_tail_add(kivo_pending_task_list.get(), std::move(t), true);
    return raw;
  }
  const kivo_task *completed(int32_t id) {
    const auto *n =
        kivo_list_find_node(kivo_completed_task_list.get(), KIVO_TASK_FIND_BY_ID, &id, true);
    return n != nullptr ? n->data.get() : nullptr;
  }
  std::vector<unsigned> backoffs() const {
    std::vector<unsigned> out;
    for (unsigned s : pauses) {
      if (s != 1) {
        out.push_back(s);
      }
    }
    return out;
  }

  // Passes over the pending tasks, each at the time of the earliest next attempt the one before
  // gave, until none waits or after MAX passes; the gaps between the passes in milliseconds.
  std::vector<int64_t> passes(size_t max) {
    std::vector<int64_t> gaps;
    for (size_t i = 0; i < max; ++i) {
      const kivo_task_pass pass = kivo_pending_task_list_process();
      if (!pass.next_attempt_ms) {
        break;
      }
      gaps.push_back(*pass.next_attempt_ms - clock_ms);
      clock_ms = *pass.next_attempt_ms;
    }
    return gaps;
  }

  // Three passes, each stopped once a script appending "run" to dir/runs has started, the work
  // records read again after each as after a restart.
  void stopped_three_times() {
    for (int run = 0; run < 3; ++run) {
      std::thread stopper([this, run] {
        // This run's start of the script, or the deadline (the caller's count then fails).
        const auto started = [this, run] {
          return count_of(read_file(dir / "runs"), "run\n") > static_cast<size_t>(run);
        };
        (void)wait_until(started, std::chrono::seconds(60));
        kivo_task_request_stop(true);
      });
      kivo_pending_task_list_process();
      stopper.join();
      kivo_task_request_stop(false);
      kivo_task_work_reload();
    }
  }

  std::vector<unsigned> pauses;
  std::vector<int64_t> waits;
  std::function<void()> on_wait;
  int64_t clock_ms = 1700000000000;
  int restarts = 0;
};

// A failing download waits its back-off between attempts (1 + 5, 10, 15, 20 s, then round
// again), saved with its work; a pass before that time leaves it alone.
TEST_F(ProcessTest, FailingDownloadWaitsItsBackOffsBetweenPasses) {
  package("web", "1.0", "https://127.0.0.1:" + std::to_string(unused_port()));
  kivo_task *t = task(1, "web", KIVO_TASK_STATUS_WAIT);
  EXPECT_THAT(passes(6), ElementsAre(6000, 11000, 16000, 21000, 1000, 6000));
  EXPECT_EQ(count_of(take_log(), "hash check fail, file not integrality"), 6u);
  clock_ms -= 1;  // a millisecond before the seventh attempt is due
  const kivo_task_pass early = kivo_pending_task_list_process();
  EXPECT_EQ(early.next_attempt_ms, clock_ms + 1);
  EXPECT_THAT(take_log(), Not(HasSubstr("hash check fail")));
  EXPECT_EQ(t->status, KIVO_TASK_STATUS_DOWNLOAD_FAILED);
  EXPECT_THAT(read_file(tasks_json()), HasSubstr("\"DOWNLOAD_FAILED\""));
  EXPECT_THAT(read_file(dir / "etc/task_work.json"),
              HasSubstr("\"next_attempt_ms\": " + std::to_string(clock_ms + 1)));
  // The back-offs scale with --retry_scale.
  kivo_option_info->retry_scale = 0.1;
  clock_ms += 1;
  EXPECT_THAT(passes(2), ElementsAre(1100, 1600));
  EXPECT_TRUE(pauses.empty());
}

// Between the attempts of one app's failing download the tasks of other apps run, and tasks
// received meanwhile are taken in: the run waits for the next attempt, not the failing task.
TEST_F(ProcessTest, OtherAppsRunBetweenTheAttemptsOfAFailingStep) {
  package("web", "1.0", "https://127.0.0.1:" + std::to_string(unused_port()));
  for (const char *app : {"api", "db"}) {
    kivo_package *p = package(app, "1.0");
    write_file(store() + "/" + app + "/1.0/file_list.txt", "");
    kivo_app_list_add(kivo_app_create_new(app, "1.0", p), true);
  }
  task(1, "web", KIVO_TASK_STATUS_WAIT);
  task(2, "api", KIVO_TASK_STATUS_WAIT, KIVO_TASK_ACTION_UNINSTALL);
  // The first wait for web's next attempt: a check receives the uninstall of db.
  on_wait = [this] {
    on_wait = [this] {
      if (waits.size() == 3) {
        kivo_task_request_stop(true);
      }
    };
    auto r = std::make_unique<kivo_proto_task>();
    r->id = 3;
    r->app_name = "db";
    r->action = KIVO_TASK_ACTION_UNINSTALL;
    ASSERT_EQ(kivo_proto_task_list_add(std::move(r), true), KIVO_PROTO_TASK_ADDED);
  };
  task_processor_thread_loop_callback(nullptr);
  for (int32_t id : {2, 3}) {
    const kivo_task *done = completed(id);
    ASSERT_NE(done, nullptr) << id << take_log();
    EXPECT_EQ(done->status, KIVO_TASK_STATUS_UNINSTALLED) << id;
  }
  EXPECT_THAT(waits, ElementsAre(6000, 11000, 16000));
  ASSERT_EQ(kivo_pending_task_list->count, 1u);
  EXPECT_EQ(kivo_pending_task_list->head->data->status, KIVO_TASK_STATUS_DOWNLOAD_FAILED);
}

// An app's tasks run in the order they were received: a later task of the app waits until the
// earlier one has ended, whatever its priority; other apps' tasks run meanwhile.
TEST_F(ProcessTest, ALaterTaskOfAnAppWaitsForTheEarlierOne) {
  package("web", "1.0", "https://127.0.0.1:" + std::to_string(unused_port()));
  kivo_package *p = package("api", "1.0");
  write_file(store() + "/api/1.0/file_list.txt", "");
  kivo_app_list_add(kivo_app_create_new("api", "1.0", p), true);
  kivo_task *first = task(1, "web", KIVO_TASK_STATUS_UNPACKING_FAILED);
  first->priority = 1;
  kivo_task_work &w = kivo_task_work_of(1, "web");
  w.failures = 1;
  w.failing_step = KIVO_TASK_STATUS_UNPACKING;
  w.failing_since = 1700000000;
  w.next_attempt_ms = clock_ms + 2000;
  auto later = std::make_unique<kivo_task>();
  later->id = 2;
  later->app_name = "web";
  later->target_version = "1.0";
  later->action = KIVO_TASK_ACTION_UNINSTALL;
  later->priority = 90;
  ASSERT_EQ(kivo_task_list_insert_pending(std::move(later), true), 0);
  auto other = std::make_unique<kivo_task>();
  other->id = 3;
  other->app_name = "api";
  other->action = KIVO_TASK_ACTION_UNINSTALL;
  other->priority = 90;
  ASSERT_EQ(kivo_task_list_insert_pending(std::move(other), true), 0);
  std::vector<int32_t> order;
  for (auto *n = kivo_pending_task_list->head.get(); n != nullptr; n = n->next) {
    order.push_back(n->data->id);
  }
  EXPECT_THAT(order, ElementsAre(3, 1, 2));
  const kivo_task_pass pass = kivo_pending_task_list_process();
  EXPECT_TRUE(pass.ended);
  ASSERT_NE(completed(3), nullptr);
  EXPECT_EQ(completed(2), nullptr);  // web's uninstall never started
  EXPECT_EQ(pass.next_attempt_ms, clock_ms + 2000);
  EXPECT_THAT(take_log(), Not(HasSubstr("start process task ID: 2,")));
}

TEST_F(ProcessTest, ScriptFailuresEndTheTaskWithoutRetry) {
  struct Case {
    const char *app;
    int32_t status;
    const char *script;
    const char *message;
  } cases[] = {
      {"pre", KIVO_TASK_STATUS_PRE_UNPACKING, "pre_unpack.sh",
       "Pre-unpacking script execution failure"},
      {"post", KIVO_TASK_STATUS_POST_UNPACKING, "post_unpack.sh",
       "Post-unpacking script execution failure"},
  };
  int32_t id = 1;
  for (const Case &c : cases) {
    package(c.app, "1.0");
    script(c.app, "1.0", c.script, "exit 1");
    task(id++, c.app, c.status);
  }
  kivo_pending_task_list_process();
  id = 1;
  for (const Case &c : cases) {
    const kivo_task *done = completed(id++);
    ASSERT_NE(done, nullptr) << c.app;
    EXPECT_EQ(done->status, KIVO_TASK_STATUS_ERROR);
    EXPECT_EQ(done->error_msg, c.message);
  }
  // A failed script ends its task at once: nothing waits.
  EXPECT_THAT(pauses, ElementsAre());
  EXPECT_THAT(waits, ElementsAre());
  EXPECT_TRUE(kivo_list_is_empty(kivo_pending_task_list.get()));
}

// Steps that succeed follow each other without a pause: only failures wait.
TEST_F(ProcessTest, SucceedingStepsRunWithoutPauses) {
  kivo_package *p = package("web", "1.0");
  script("web", "1.0", "pre_remove.sh", "exit 0");
  script("web", "1.0", "post_remove.sh", "exit 0");
  write_file(store() + "/web/1.0/file_list.txt", "");
  kivo_app_list_add(kivo_app_create_new("web", "1.0", p), true);
  task(1, "web", KIVO_TASK_STATUS_WAIT, KIVO_TASK_ACTION_UNINSTALL);
  kivo_pending_task_list_process();
  const kivo_task *done = completed(1);
  ASSERT_NE(done, nullptr) << take_log();
  EXPECT_EQ(done->status, KIVO_TASK_STATUS_UNINSTALLED) << take_log();
  EXPECT_THAT(pauses, ElementsAre());
}

TEST_F(ProcessTest, TaskWithoutAStepEndsAsError) {
  task(1, "web", KIVO_TASK_STATUS_WAIT, KIVO_TASK_ACTION_NONE);
  task(2, "api", KIVO_TASK_STATUS_MERGED);
  kivo_pending_task_list_process();
  for (int32_t id : {1, 2}) {
    const kivo_task *done = completed(id);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status, KIVO_TASK_STATUS_ERROR);
    EXPECT_EQ(done->error_msg, "Task has no step to run");
  }
  EXPECT_EQ(restarts, 0);
}

TEST_F(ProcessTest, StopRequestLeavesTheSavedStatus) {
  package("web", "1.0");
  script("web", "1.0", "pre_unpack.sh", "echo run >> " + (dir / "runs") + "; sleep 60");
  kivo_task *t = task(1, "web", KIVO_TASK_STATUS_PRE_UNPACKING);
  ASSERT_EQ(kivo_task_save_to_config(true, true), 0);
  std::thread stopper([this] {
    // The stop comes while the script runs, or after the deadline (the check below then fails).
    (void)wait_until([this] { return exists(dir / "runs"); }, std::chrono::seconds(60));
    kivo_task_request_stop(true);
  });
  kivo_pending_task_list_process();
  stopper.join();
  EXPECT_EQ(read_file(dir / "runs"), "run\n");
  EXPECT_EQ(t->status, KIVO_TASK_STATUS_PRE_UNPACKING);
  EXPECT_THAT(read_file(tasks_json()), HasSubstr("\"PRE_UNPACKING\""));
  EXPECT_TRUE(kivo_list_is_empty(kivo_completed_task_list.get()));
}

TEST_F(ProcessTest, FinishedInstallRecordsTheAppOnceAndRestartsForTheMainApp) {
  kivo_package *main_pkg = package(KIVO_MAIN_APP_NAME, "646");
  package("web", "2.0");
  // Both finished before a restart; the second one had already reached the registry.
  task(1, KIVO_MAIN_APP_NAME, KIVO_TASK_STATUS_INSTALLED, KIVO_TASK_ACTION_INSTALL, "646");
  kivo_app_list_add(kivo_app_create_new("web", "2.0", nullptr), true);
  task(2, "web", KIVO_TASK_STATUS_INSTALLED, KIVO_TASK_ACTION_INSTALL, "2.0");
  kivo_pending_task_list_process();
  EXPECT_EQ(restarts, 1);
  const kivo_app *main_app = kivo_app_find_by_name(KIVO_MAIN_APP_NAME, true);
  ASSERT_NE(main_app, nullptr);
  EXPECT_TRUE(main_app->is_main);
  EXPECT_EQ(main_app->package, main_pkg);
  EXPECT_EQ(main_pkg->installed_time, 1700000000);
  const kivo_app *web = kivo_app_find_by_name("web", true);
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->version, "2.0");
  EXPECT_TRUE(kivo_app_history(*web).empty());
  EXPECT_NE(web->package, nullptr);
}

TEST_F(ProcessTest, NoAppKeepsALinkToAFreedPackage) {
  // Two records of one name, both linked to the package of 1.0.
  kivo_package *p = package("web", "1.0");
  kivo_app_list_add(kivo_app_create_new("web", "1.0", p), true);
  kivo_app_list_add(kivo_app_create_new("web", "1.0", p), true);
  // A new manifest of the same version replaces the record: both links move to the new one.
  TestCa ca;
  ASSERT_TRUE(make_test_ca(dir.path(), "ca", ca));
  ReferenceServer server(dir.path(), ca.server_cert, ca.server_key, "k", dir / "repo");
  ASSERT_TRUE(server.started());
  kivo_curl_set_ca_file(ca.ca_cert);
  const std::string d = dir / "repo/packages/web/1.0";
  ASSERT_EQ(kivo_mkdir_recursive(d.c_str(), 0755), 0);
  write_file(d + "/kpkg_config.json",
             R"({"app_name":"web","version":"1.0","filename":"p.kpkg","sha256sum":"ab",)"
             R"("installation_path":"/opt/web"})");
  kivo_package *fresh =
      kivo_package_get_config_from_server("web", "1.0", server.base_url().c_str(), true);
  kivo_curl_set_ca_file("");
  ASSERT_NE(fresh, nullptr);
  for (auto *n = kivo_app_list->head.get(); n != nullptr; n = n->next) {
    EXPECT_EQ(n->data->package, fresh);
  }
  // Uninstalled: every link to the app's records is cleared before they are freed.
  task(1, "web", KIVO_TASK_STATUS_UNINSTALLED, KIVO_TASK_ACTION_UNINSTALL);
  kivo_pending_task_list_process();
  for (auto *n = kivo_app_list->head.get(); n != nullptr; n = n->next) {
    EXPECT_EQ(n->data->package, nullptr);  // the second record of the name stays, unlinked
  }
}

// Every retried step that keeps failing for longer than the give-up time ends its task as
// ERROR naming the step, how long and the last cause.
TEST_F(ProcessTest, StepsThatKeepFailingEndAfterTheGiveUpTime) {
  int64_t now = 1700000000;
  kivo_task_sys.now = [&now] { return now; };
  kivo_option_info->task_give_up = 100;
  package("web", "1.0", "https://127.0.0.1:" + std::to_string(unused_port()));
  kivo_task *t = task(1, "web", KIVO_TASK_STATUS_WAIT);
  // A file list that cannot be read: the removal fails each time.
  kivo_package *p = package("api", "1.0");
  const std::string list = store() + "/api/1.0/file_list.txt";
  ASSERT_EQ(symlink(list.c_str(), list.c_str()), 0);
  kivo_app_list_add(kivo_app_create_new("api", "1.0", p), true);
  kivo_task *removal = task(2, "api", KIVO_TASK_STATUS_REMOVING, KIVO_TASK_ACTION_UNINSTALL);
  for (int64_t step : {0, 100}) {
    now += step;
    clock_ms += 60000;  // past every back-off
    kivo_pending_task_list_process();
    EXPECT_EQ(t->status, KIVO_TASK_STATUS_DOWNLOAD_FAILED) << step;
    EXPECT_EQ(removal->status, KIVO_TASK_STATUS_REMOVAL_FAILED) << step;
  }
  // Both digests are named: the one asked for and the one of what arrived (nothing).
  EXPECT_THAT(take_log(), HasSubstr("sha256 expected " + std::string(64, '0') + ", got e3b0c442"));
  now += 1;  // failing for longer than 100 s now
  clock_ms += 60000;
  kivo_pending_task_list_process();
  const kivo_task *done = completed(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, KIVO_TASK_STATUS_ERROR);
  ASSERT_TRUE(done->error_msg);
  EXPECT_THAT(*done->error_msg, StartsWith("Download failed for 101 s: "));
  EXPECT_THAT(*done->error_msg, HasSubstr("127.0.0.1"));  // libcurl's own text of the cause
  const kivo_task *removed = completed(2);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->status, KIVO_TASK_STATUS_ERROR);
  EXPECT_EQ(removed->error_msg,
            "Step REMOVING failed for 101 s: the removal failed (the log says why)");
  EXPECT_THAT(read_file(dir / "etc/task_work.json"), Not(HasSubstr("\"task_id\": 1,")));
}

// A version without a file list is taken to have had no files, as dpkg takes it: the removal goes
// on.
TEST_F(ProcessTest, AMissingFileListMeansNoFiles) {
  kivo_package *p = package("web", "1.0");
  kivo_app_list_add(kivo_app_create_new("web", "1.0", p), true);
  task(1, "web", KIVO_TASK_STATUS_REMOVING, KIVO_TASK_ACTION_UNINSTALL);
  kivo_pending_task_list_process();
  const kivo_task *done = completed(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, KIVO_TASK_STATUS_UNINSTALLED);
  EXPECT_THAT(take_log(),
              HasSubstr("WARN[3]: file list of web 1.0 missing: assuming it has no files"));
}

// A control script that stops the daemon each time: the count of starts survives the restarts
// (read back from its file) and the fourth start ends the task instead of running the step.
TEST_F(ProcessTest, AStepInterruptedThreeTimesEndsTheTask) {
  package("web", "1.0");
  script("web", "1.0", "pre_unpack.sh", "echo run >> " + (dir / "runs") + "; sleep 60");
  task(1, "web", KIVO_TASK_STATUS_PRE_UNPACKING);
  stopped_three_times();
  EXPECT_EQ(read_file(dir / "runs"), "run\nrun\nrun\n");
  kivo_pending_task_list_process();
  const kivo_task *done = completed(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, KIVO_TASK_STATUS_ERROR);
  EXPECT_EQ(done->error_msg, "Step PRE_UNPACKING interrupted 3 times");
  EXPECT_EQ(read_file(dir / "runs"), "run\nrun\nrun\n");
}

// A rollback whose step stops the daemon each time is interrupted three times at most: the fourth
// start fails the rollback, the app needs a reinstall and the task ends.
TEST_F(ProcessTest, ARollbackInterruptedThreeTimesFails) {
  kivo_package *old = package("web", "1.0");
  package("web", "2.0");
  script("web", "1.0", "post_unpack.sh", "echo run >> " + (dir / "runs") + "; sleep 60");
  kivo_app_list_add(kivo_app_create_new("web", "1.0", old), true);
  task(1, "web", KIVO_TASK_STATUS_POST_UNPACKING, KIVO_TASK_ACTION_INSTALL, "2.0");
  ASSERT_EQ(kivo_task_save_to_config(true, true), 0);
  kivo_task_work_rollback &r = kivo_task_work_of(1, "web").rollback.emplace();
  r.new_version = "2.0";
  r.old_version = "1.0";
  r.error_msg = "Post-unpacking script execution failure";
  r.unpacked = true;
  r.old_touched = true;
  r.step = 2;  // the old version's post_unpack
  ASSERT_EQ(kivo_task_work_save(), 0);
  stopped_three_times();
  kivo_pending_task_list_process();
  const kivo_task *done = completed(1);
  ASSERT_NE(done, nullptr) << take_log();
  EXPECT_EQ(done->status, KIVO_TASK_STATUS_ERROR);
  EXPECT_EQ(done->error_msg,
            "Post-unpacking script execution failure; rollback to 1.0 failed: interrupted 3 times");
  EXPECT_EQ(read_file(dir / "runs"), "run\nrun\nrun\n");
  const kivo_app *web = kivo_app_find_by_name("web", true);
  ASSERT_NE(web, nullptr);
  EXPECT_TRUE(kivo_app_flag_check(web->flags, APP_FLAG_REINSTREQ));
}

// Steps that fail and are retried within a run are not interruptions.
TEST_F(ProcessTest, RetriedStepsAreNotCountedAsInterrupted) {
  package("web", "1.0", "https://127.0.0.1:" + std::to_string(unused_port()));
  kivo_task *t = task(1, "web", KIVO_TASK_STATUS_DOWNLOADING);
  for (int run = 0; run < 4; ++run) {
    kivo_pending_task_list_process();
  }
  EXPECT_EQ(t->status, KIVO_TASK_STATUS_DOWNLOAD_FAILED);
}

// A final status is reported only once tasks.json holds it; until then the task stays pending.
TEST_F(ProcessTest, ATaskIsReportedOnlyOnceItsFinalStatusIsSaved) {
  package("web", "2.0");
  task(1, "web", KIVO_TASK_STATUS_INSTALLED, KIVO_TASK_ACTION_INSTALL, "2.0");
  const std::string saved = kivo_config_info->tasks_json_file;
  kivo_config_info->tasks_json_file = dir / "missing/tasks.json";
  kivo_pending_task_list_process();
  EXPECT_EQ(completed(1), nullptr);
  EXPECT_EQ(kivo_pending_task_list->count, 1u);
  EXPECT_THAT(take_log(), HasSubstr("task ID: 1, INSTALLED not saved, finished again later"));

  kivo_config_info->tasks_json_file = saved;
  kivo_pending_task_list_process();
  ASSERT_NE(completed(1), nullptr);
  EXPECT_TRUE(kivo_list_is_empty(kivo_pending_task_list.get()));
  EXPECT_THAT(read_file(tasks_json()), HasSubstr("\"INSTALLED\""));
}

// The removal never acts through a link that leads out of the installation path, never on a
// piece of a cut line, removes the package's own links whatever they point to, and an uninstall
// takes the installation directory when nothing else is left in it.
TEST_F(ProcessTest, RemovalStaysInsideTheInstallationPath) {
  const std::string outside = dir / "outside";
  ASSERT_TRUE(fs::create_directories(outside));
  write_file(outside + "/keep", "keep");
  struct app_case {
    const char *name;
    bool operator_file;  // the operator's own file in the installation path
  };
  for (const app_case &c : {app_case{"web", true}, app_case{"api", false}}) {
    kivo_package *p = package(c.name, "1.0");
    const std::string install = *p->installation_path;
    ASSERT_TRUE(fs::create_directories(install + "/data"));
    write_file(install + "/data/file", "d");
    ASSERT_EQ(symlink(outside.c_str(), (install + "/lnk").c_str()), 0);
    if (c.operator_file) {
      write_file(install + "/victim", "operator");
    }
    write_file(
        store() + "/" + c.name + "/1.0/file_list.txt",
        "./\n./lnk\n./lnk/keep\n./data/\n./data/file\n" + std::string(255, 'a') + "victim\n");
    kivo_app_list_add(kivo_app_create_new(c.name, "1.0", p), true);
    task(c.operator_file ? 1 : 2, c.name, KIVO_TASK_STATUS_REMOVING, KIVO_TASK_ACTION_UNINSTALL);
  }
  kivo_pending_task_list_process();
  for (int32_t id : {1, 2}) {
    ASSERT_NE(completed(id), nullptr);
    EXPECT_EQ(completed(id)->status, KIVO_TASK_STATUS_UNINSTALLED);
  }
  EXPECT_EQ(read_file(outside + "/keep"), "keep");
  EXPECT_EQ(read_file(dir / "opt/web/victim"), "operator");
  EXPECT_FALSE(exists(dir / "opt/web/lnk"));
  EXPECT_FALSE(exists(dir / "opt/web/data"));
  EXPECT_FALSE(exists(dir / "opt/api"));
  EXPECT_TRUE(exists(dir / "opt"));
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("the path leads through a link out of"));
  EXPECT_THAT(log, HasSubstr("the name is too long"));
}

// The package file is extracted into a version directory that holds nothing of an earlier
// attempt (a link a refused package left there is gone), and a refused package's directory is
// emptied; the record, the package file and the file list stay.
TEST_F(ProcessTest, PackageFilesAreExtractedIntoAnEmptiedVersionDirectory) {
  const std::string outside = dir / "outside";
  ASSERT_TRUE(fs::create_directories(outside));
  kivo_package *p = package("web", "1.0");
  const std::string vdir = store() + "/web/1.0";
  const std::string src = dir / "src";
  ASSERT_TRUE(fs::create_directories(src + "/x"));
  write_file(src + "/x/evil", "e");
  int status = -1;
  run_command("tar -C " + src + " -cf " + vdir + "/p.kpkg x", &status);
  ASSERT_EQ(status, 0);
  write_file(vdir + "/kpkg_info.json", "{}");
  write_file(vdir + "/file_list.txt", "./a\n");
  ASSERT_EQ(symlink(outside.c_str(), (vdir + "/x").c_str()), 0);  // left by a refused package
  EXPECT_EQ(unpack_package_file(p), 0);
  EXPECT_EQ(read_file(vdir + "/x/evil"), "e");
  EXPECT_FALSE(exists(outside + "/evil"));
  EXPECT_EQ(read_file(vdir + "/file_list.txt"), "./a\n");

  fs::remove_all(src);
  ASSERT_TRUE(fs::create_directories(src));
  ASSERT_EQ(symlink(outside.c_str(), (src + "/x").c_str()), 0);
  write_file(src + "/y", "y");
  run_command("tar -C " + src + " -cf " + vdir + "/p.kpkg x y", &status);
  ASSERT_EQ(status, 0);
  write_file(dir / "evil", "e");
  run_command("tar -C " + dir.path() + " -rf " + vdir + "/p.kpkg --transform=s,^,x/, evil",
              &status);
  ASSERT_EQ(status, 0);
  std::string unsafe;
  EXPECT_EQ(unpack_package_file(p, &unsafe), -2);
  EXPECT_EQ(unsafe, "x/evil");
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(vdir)) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"file_list.txt", "kpkg_info.json", "p.kpkg"}));
  EXPECT_TRUE(fs::is_empty(outside));
}

// One install reads its data archive twice at most: once for the checks made before anything is
// touched (names, conflicts, space), once for the extraction that also writes the file list. A
// deb's or ipk's compressed data is decompressed once, and its plain copy read twice, then removed.
TEST_F(ProcessTest, AnInstallReadsItsDataArchiveTwiceAtMost) {
  struct shape {
    const char *filename;
    int32_t type;
    const char *data;   // the data archive's name in the package
    const char *build;  // makes the package from data/ and control/ under the source directory
  };
  const shape shapes[] = {
      {"p.kpkg", KIVO_PACKAGE_TYPE_KPKG, "data.tar",
       "tar -C data -cf data.tar . && tar -C control -cf control.tar . && "
       "tar -cf p.kpkg data.tar control.tar"},
      {"p.deb", KIVO_PACKAGE_TYPE_DEB, "data.tar.xz",
       "echo 2.0 > debian-binary && tar -C data -cJf data.tar.xz . && "
       "tar -C control -czf control.tar.gz . && ar rc p.deb debian-binary control.tar.gz "
       "data.tar.xz"},
      {"p.ipk", KIVO_PACKAGE_TYPE_IPK, "data.tar.gz",
       "echo 2.0 > debian-binary && tar -C data -czf data.tar.gz . && "
       "tar -C control -czf control.tar.gz . && "
       "tar -czf p.ipk ./debian-binary ./control.tar.gz ./data.tar.gz"},
  };
  int id = 1;
  for (const shape &sh : shapes) {
    const std::string app = std::string("reads") + std::to_string(id);
    kivo_package *p = package(app, "1.0");
    p->filename = sh.filename;
    p->package_type = sh.type;
    const std::string src = dir / ("src" + std::to_string(id));
    ASSERT_TRUE(fs::create_directories(src + "/data/bin"));
    ASSERT_TRUE(fs::create_directories(src + "/control"));
    for (int i = 0; i < 20; ++i) {
      write_file(src + "/data/bin/tool" + std::to_string(i), std::string(3000, 'a' + i % 26));
    }
    write_file(src + "/control/control", "Package: " + app + "\n");
    int status = -1;
    run_command("cd " + src + " && " + sh.build, &status);
    ASSERT_EQ(status, 0) << sh.filename;
    const std::string vdir = store() + "/" + app + "/1.0";
    fs::copy_file(src + "/" + sh.filename, vdir + "/" + sh.filename);
    char sha256[65] = "";
    ASSERT_EQ(kivo_file_digest((vdir + "/" + sh.filename).c_str(), false, true, nullptr, sha256),
              0);
    p->sha256sum = sha256;
    kivo_task *t = task(id, app, KIVO_TASK_STATUS_DOWNLOADING);
    ASSERT_EQ(kivo_execute_download(t, true, true), 0) << take_log();
    ASSERT_EQ(kivo_execute_unpack(t, true, true), 0) << take_log();
    const std::string data = vdir + "/" + sh.data;
    const std::string plain = data + ".plain";
    const unsigned reads = kivo_archive_reads(data.c_str()) + kivo_archive_reads(plain.c_str());
    const bool compressed = sh.type != KIVO_PACKAGE_TYPE_KPKG;
    EXPECT_LE(kivo_archive_reads(data.c_str()), compressed ? 1u : 2u) << sh.filename;
    EXPECT_LE(kivo_archive_reads(plain.c_str()), 2u) << sh.filename;
    EXPECT_LE(reads, compressed ? 3u : 2u) << sh.filename;
    EXPECT_FALSE(exists(plain)) << "the plain copy goes when the step ends";
    const std::string install = *p->installation_path;
    EXPECT_EQ(read_file(install + "/bin/tool19"), std::string(3000, 't'));
    EXPECT_THAT(read_file(vdir + "/file_list.txt"), HasSubstr("./bin/tool19\n"));
    ++id;
  }
}

// Preserve paths that do not exist are named at INFO, the first ten of them; the rest are
// counted in one line.
TEST_F(ProcessTest, MissingPreservePathsAreNamedOnceAndSummed) {
  kivo_package *p = package("web", "1.0");
  ASSERT_TRUE(fs::create_directories(*p->installation_path + "/etc"));
  write_file(*p->installation_path + "/etc/kept.conf", "k");
  p->preserve_paths.emplace_back("etc/kept.conf");
  for (int i = 0; i < 25; ++i) {
    p->preserve_paths.emplace_back("etc/missing" + std::to_string(i));
  }
  take_log();
  EXPECT_EQ(save_preserve_paths(p, 7), std::nullopt);
  std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("INFO[1]: preserve path " + *p->installation_path +
                             "/etc/missing0 does not exist, nothing to save"));
  EXPECT_EQ(count_of(log, "does not exist, nothing to save"), 10u);
  EXPECT_THAT(log, HasSubstr("15 more preserve paths do not exist, nothing to save"));
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
  fs::remove(*p->installation_path + "/etc/kept.conf");
  load_preserve_paths(p, 7);
  log = take_log();
  EXPECT_EQ(read_file(*p->installation_path + "/etc/kept.conf"), "k");
  EXPECT_EQ(count_of(log, "was not saved, nothing to restore"), 10u);
  EXPECT_THAT(log, HasSubstr("15 more preserve paths were not saved, nothing to restore"));
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
}

}  // namespace
}  // namespace kivo::test
