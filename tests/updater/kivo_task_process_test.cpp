// The task processor's state machine on the time seam: back-off, attempts per run, script
// failures, tasks without a step, a stop request, and package links that never dangle.
#include "kivo_task_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kivo_curl.h"
#include "kivo_execute_download.h"
#include "kivo_package_manifest.h"
#include "kivo_server_fixture.h"
#include "kivo_task_system.h"
#include "state_fixture.h"

namespace kivo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ProcessTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    kivo_task_sys.pause = [this](unsigned s) { pauses.push_back(s); };
    kivo_task_sys.now = [] { return int64_t{1700000000}; };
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

  std::vector<unsigned> pauses;
  int restarts = 0;
};

TEST_F(ProcessTest, FailingDownloadBacksOffAndStaysPendingAfterFiveAttempts) {
  package("web", "1.0", "https://127.0.0.1:" + std::to_string(unused_port()));
  kivo_task *t = task(1, "web", KIVO_TASK_STATUS_WAIT);
  kivo_pending_task_list_process();
  EXPECT_EQ(t->status, KIVO_TASK_STATUS_DOWNLOAD_FAILED);
  EXPECT_THAT(backoffs(), ElementsAre(5, 10, 15, 20));
  EXPECT_EQ(count_of(take_log(), "hash check fail, file not integrality"), 5u);
  // The next run starts counting again: a back-off of 0 s, then a download.
  pauses.clear();
  kivo_pending_task_list_process();
  EXPECT_THAT(take_log(), HasSubstr("task ID: 1, download failed, sleep 0s"));
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses.front(), 0u);
  EXPECT_THAT(read_file(tasks_json()), HasSubstr("\"DOWNLOAD_FAILED\""));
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
  // One 1-second pause between the failed attempt and the one that ends the task, nothing else.
  EXPECT_THAT(pauses, ElementsAre(1, 1));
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
  script("web", "1.0", "pre_unpack.sh", "sleep 60");
  kivo_task *t = task(1, "web", KIVO_TASK_STATUS_PRE_UNPACKING);
  ASSERT_EQ(kivo_task_save_to_config(true, true), 0);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kivo_task_request_stop(true);
  });
  kivo_pending_task_list_process();
  stopper.join();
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

}  // namespace
}  // namespace kivo::test
