// The intake of received tasks against manifests served by the reference server.
#include "kivo_task_intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "exchange_fixture.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A task as the tests write and read it: id, app, version, status, error text.
struct row {
  row(int32_t i, std::string a, std::string v, int32_t s = KIVO_TASK_STATUS_WAIT,
      std::string e = "")
      : id(i), app(std::move(a)), version(std::move(v)), status(s), error(std::move(e)) {}
  int32_t id;
  std::string app;
  std::string version;
  int32_t status;
  std::string error;
  bool operator==(const row &) const = default;
};

void PrintTo(const row &r, std::ostream *os) {
  *os << "{" << r.id << " " << r.app << " " << r.version << " " << kivo_task_status_str(r.status)
      << " \"" << r.error << "\"}";
}

class IntakeTest : public ServedExchangeTest {
 protected:
  // Serves the manifest of APP at VERSION with PRIORITY (and EXTRA members).
  void serve(const std::string &app, const std::string &version, int priority,
             const std::string &extra = "") {
    put_manifest(app, version,
                 R"({"app_name":")" + app + R"(","version":")" + version +
                     R"(","filename":"p.kpkg",)" +
                     R"("sha256sum":"ab","installation_path":"/opt/)" + app + R"(","priority":)" +
                     std::to_string(priority) + extra + "}");
  }
  // Registers APP at VERSION with FLAGS, with a package record of PRIORITY and its file list in
  // the store unless NO_PACKAGE.
  void installed(const std::string &app, const std::string &version, int priority = 0,
                 bool no_package = false, int32_t flags = 0) {
    kivo_package *link = nullptr;
    if (!no_package) {
      auto p = std::make_unique<kivo_package>();
      p->app_name = app;
      p->version = version;
      p->priority = priority;
      link = p.get();
      ASSERT_EQ(kivo_package_add(std::move(p), true), 0);
      char list[2048];
      kivo_package_get_file_list_file(link, list, sizeof list);
      std::filesystem::create_directories(std::filesystem::path(list).parent_path());
      write_file(list, "./bin/" + app + "\n");
    }
    auto record = kivo_app_create_new(app.c_str(), version.c_str(), link);
    record->flags = flags;
    kivo_app_list_add(std::move(record), true);
  }
  // A task of LIST (pending or completed) as R says.
  static std::unique_ptr<kivo_task> task_of(const row &r, int32_t action, int32_t priority) {
    auto t = std::make_unique<kivo_task>();
    t->id = r.id;
    t->app_name = r.app;
    t->target_version = r.version;
    t->status = r.status;
    t->action = action;
    t->priority = priority;
    return t;
  }
  void pending(const row &r, int32_t action = KIVO_TASK_ACTION_INSTALL, int32_t priority = 0) {
    kivo_task_list_insert_pending(task_of(r, action, priority), true);
  }
  void completed(const row &r) {
    kivo_list_tail_add(kivo_completed_task_list.get(), task_of(r, KIVO_TASK_ACTION_INSTALL, 0),
                       true);
  }
  void receive(int32_t id, const std::string &app, int32_t action,
               const std::string &version = "") {
    auto p = std::make_unique<kivo_proto_task>();
    p->id = id;
    p->app_name = app;
    p->action = action;
    if (!version.empty()) {
      p->target_version = version;
    }
    p->src = server->base_url();
    kivo_proto_task_list_add(std::move(p), true);
  }
  static std::vector<row> rows(kivo_list<kivo_task> *list) {
    std::vector<row> out;
    for (auto *n = list->head.get(); n != nullptr; n = n->next) {
      const kivo_task &t = *n->data;
      out.push_back({t.id, t.app_name.value_or(""), t.target_version.value_or(""), t.status,
                     t.error_msg.value_or("")});
    }
    return out;
  }
  std::vector<row> pending_rows() { return rows(kivo_pending_task_list.get()); }
  std::vector<row> completed_rows() { return rows(kivo_completed_task_list.get()); }
};

TEST_F(IntakeTest, ErrorsAndShortcutsEndInTheCompletedList) {
  installed("web", "1.0");
  installed("bare", "1.0", 0, true);
  installed("other", "3.0");
  installed("plain", "1.0");
  serve("ok", "1.0", 100);
  serve("low", "1.0", -100);
  serve("high", "1.0", 101);
  serve("under", "1.0", -101);
  serve("clash", "1.0", 0, R"(,"conflicting_apps":["", "absent", "other"])");
  pending({7, "held", "1.0"});
  receive(7, "dup", KIVO_TASK_ACTION_INSTALL, "1.0");     // same ID as a pending task
  receive(8, "web", KIVO_TASK_ACTION_INSTALL, "1.0");     // the installed version
  receive(9, "ghost", KIVO_TASK_ACTION_UNINSTALL);        // not installed
  receive(10, "bare", KIVO_TASK_ACTION_UNINSTALL);        // installed without package
  receive(11, "high", KIVO_TASK_ACTION_INSTALL, "1.0");   // priority out of range
  receive(12, "under", KIVO_TASK_ACTION_INSTALL, "1.0");  // likewise
  receive(13, "clash", KIVO_TASK_ACTION_INSTALL, "1.0");  // conflicts with "other"
  receive(14, "plain", KIVO_TASK_ACTION_NONE);            // no action, no version
  receive(15, "ok", KIVO_TASK_ACTION_INSTALL, "1.0");
  receive(16, "low", KIVO_TASK_ACTION_INSTALL, "1.0");
  receive(17, "missing", KIVO_TASK_ACTION_INSTALL, "1.0");  // no manifest on the server
  kivo_proto_task_list_process();

  const int32_t E = KIVO_TASK_STATUS_ERROR;
  const std::string failed = "Get package config from server failed";
  EXPECT_THAT(completed_rows(),
              ::testing::ElementsAre(
                  row{8, "web", "1.0", KIVO_TASK_STATUS_INSTALLED, ""},
                  row{9, "ghost", "", E, "Try to uninstall an app that doesn't exist"},
                  row{10, "bare", "", E, "Try to uninstall an app with no package"},
                  row{11, "high", "1.0", E, failed}, row{12, "under", "1.0", E, failed},
                  row{13, "clash", "1.0", E, "Conflicting app found: other"},
                  row{14, "plain", "", E, failed}, row{17, "missing", "1.0", E, failed}));
  EXPECT_THAT(pending_rows(), ::testing::ElementsAre(row{15, "ok", "1.0"}, row{7, "held", "1.0"},
                                                     row{16, "low", "1.0"}));
  EXPECT_TRUE(kivo_list_is_empty(kivo_proto_task_list.get()));
  // The installed version was never fetched.
  EXPECT_THAT(server->log(), Not(HasSubstr("/packages/web/1.0/")));
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("A task with the same ID has been found"));
  EXPECT_THAT(log, HasSubstr("task ID: 8, same as the current app version -> INSTALLED"));
  EXPECT_THAT(read_file(tasks_json()), HasSubstr("Conflicting app found: other"));
}

// The received tasks stay on the list, and so in received_tasks.json whatever check rewrites it
// meanwhile, until tasks.json holds them.
TEST_F(IntakeTest, ReceivedTasksStayUntilTasksJsonHoldsThem) {
  serve("web", "1.0", 5);
  receive(1, "web", KIVO_TASK_ACTION_INSTALL, "1.0");
  const std::string received = dir / "etc/received_tasks.json";
  const std::string saved = kivo_config_info->tasks_json_file;
  kivo_config_info->tasks_json_file = dir / "missing/tasks.json";
  kivo_proto_task_list_process();
  EXPECT_EQ(kivo_proto_task_list->count, 1u);
  ASSERT_EQ(kivo_proto_task_save_to_config(true), 0);  // as an update check does
  EXPECT_THAT(read_file(received), HasSubstr("\"id\": 1"));

  kivo_config_info->tasks_json_file = saved;
  kivo_proto_task_list_process();  // task 1 is pending already: known by its id, not taken twice
  EXPECT_TRUE(kivo_list_is_empty(kivo_proto_task_list.get()));
  EXPECT_THAT(read_file(received), Not(HasSubstr("\"id\"")));
  EXPECT_THAT(pending_rows(), ::testing::ElementsAre(row{1, "web", "1.0"}));
  EXPECT_THAT(read_file(tasks_json()), HasSubstr("\"app_name\": \"web\""));
}

TEST_F(IntakeTest, PriorityOrderKeepsArrivalOrderAmongEquals) {
  pending({1, "a", "1"}, KIVO_TASK_ACTION_INSTALL, 10);
  pending({2, "b", "1"}, KIVO_TASK_ACTION_INSTALL, 50);
  pending({3, "c", "1"}, KIVO_TASK_ACTION_INSTALL, 50);
  serve("d", "1", 50);
  receive(4, "d", KIVO_TASK_ACTION_INSTALL, "1");
  kivo_proto_task_list_process();
  std::vector<int32_t> ids;
  for (const row &r : pending_rows()) {
    ids.push_back(r.id);
  }
  EXPECT_THAT(ids, ::testing::ElementsAre(2, 3, 4, 1));
}

TEST_F(IntakeTest, EarlierTasksOfTheSameApp) {
  installed("gone", "1.0", 20);
  serve("web", "2.0", 5);
  serve("api", "3.0", 5);
  // Same version again: the earlier task goes on under the new ID, the old ID is reported merged.
  pending({1, "web", "1.0", KIVO_TASK_STATUS_DOWNLOADING});
  kivo_task_work_of(1, "web").failures = 3;  // what the work has done goes with it
  receive(2, "web", KIVO_TASK_ACTION_INSTALL, "1.0");
  // A new version for an app whose earlier task has not started supersedes it.
  pending({3, "api", "1.0", KIVO_TASK_STATUS_WAIT});
  receive(4, "api", KIVO_TASK_ACTION_INSTALL, "3.0");
  // An uninstall superseding a waiting install takes the priority of the installed package.
  pending({5, "gone", "2.0", KIVO_TASK_STATUS_WAIT});
  receive(6, "gone", KIVO_TASK_ACTION_UNINSTALL);
  kivo_proto_task_list_process();

  EXPECT_THAT(pending_rows(),
              ::testing::ElementsAre(row{6, "gone", ""}, row{4, "api", "3.0"},
                                     row{2, "web", "1.0", KIVO_TASK_STATUS_DOWNLOADING}));
  EXPECT_THAT(completed_rows(),
              ::testing::ElementsAre(row{1, "web", "1.0", KIVO_TASK_STATUS_MERGED},
                                     row{3, "api", "1.0", KIVO_TASK_STATUS_MERGED},
                                     row{5, "gone", "2.0", KIVO_TASK_STATUS_MERGED}));
  EXPECT_EQ(kivo_task_work_find(1), nullptr);
  ASSERT_NE(kivo_task_work_find(2), nullptr);
  EXPECT_EQ(kivo_task_work_find(2)->failures, 3);
}

// A new task takes an earlier task's outcome, or is done at once as the installed version, only
// when the node has that version whole now; otherwise it runs.
TEST_F(IntakeTest, OutcomesOnlyOfWhatTheNodeHolds) {
  for (const char *app : {"broken", "gone", "kept", "listless"}) {
    serve(app, "1.0", 0);
  }
  // Flagged for a reinstall after a failed rollback: the recorded version is installed again.
  installed("broken", "1.0", 0, false, APP_FLAG_REINSTREQ);
  receive(1, "broken", KIVO_TASK_ACTION_INSTALL, "1.0");
  // Installed by task 2, uninstalled since (its report still to come): installed again.
  completed({2, "gone", "1.0", KIVO_TASK_STATUS_INSTALLED});
  receive(3, "gone", KIVO_TASK_ACTION_INSTALL, "1.0");
  // Still installed as task 4 left it: task 5 takes its outcome.
  installed("kept", "1.0");
  completed({4, "kept", "1.0", KIVO_TASK_STATUS_INSTALLED});
  receive(5, "kept", KIVO_TASK_ACTION_INSTALL, "1.0");
  // Recorded at the version, but its file list is gone from the store.
  installed("listless", "1.0");
  std::filesystem::remove(dir / "packages/listless/1.0/file_list.txt");
  completed({6, "listless", "1.0", KIVO_TASK_STATUS_INSTALLED});
  receive(7, "listless", KIVO_TASK_ACTION_INSTALL, "1.0");
  kivo_proto_task_list_process();

  EXPECT_THAT(pending_rows(), ::testing::ElementsAre(row{1, "broken", "1.0"}, row{3, "gone", "1.0"},
                                                     row{7, "listless", "1.0"}));
  EXPECT_THAT(completed_rows(),
              ::testing::ElementsAre(row{2, "gone", "1.0", KIVO_TASK_STATUS_INSTALLED},
                                     row{5, "kept", "1.0", KIVO_TASK_STATUS_INSTALLED},
                                     row{6, "listless", "1.0", KIVO_TASK_STATUS_INSTALLED},
                                     row{4, "kept", "1.0", KIVO_TASK_STATUS_MERGED}));
  EXPECT_THAT(take_log(), HasSubstr("task ID: 3, task 2's outcome is not on the node, not merged"));
}

// A task that is downloading, or failing to download, has changed nothing on the node: a newer
// task of its app supersedes it as it supersedes a waiting one. A task further on does not.
TEST_F(IntakeTest, StuckDownloadsAreSuperseded) {
  installed("web", "1.0", 20);
  serve("web", "3.0", 5);
  serve("api", "2.0", 5);
  pending({1, "web", "2.0", KIVO_TASK_STATUS_DOWNLOAD_FAILED});
  receive(2, "web", KIVO_TASK_ACTION_INSTALL, "3.0");
  pending({3, "api", "1.0", KIVO_TASK_STATUS_DOWNLOADING});
  receive(4, "api", KIVO_TASK_ACTION_INSTALL, "2.0");
  // The uninstall of a stuck first install ends as for an app that is not there, and the stuck
  // install goes with it.
  pending({5, "fresh", "1.0", KIVO_TASK_STATUS_DOWNLOAD_FAILED});
  receive(6, "fresh", KIVO_TASK_ACTION_UNINSTALL);
  // An uninstall supersedes a stuck upgrade.
  pending({7, "gone", "2.0", KIVO_TASK_STATUS_DOWNLOADING});
  installed("gone", "1.0", 30);
  receive(8, "gone", KIVO_TASK_ACTION_UNINSTALL);
  // Past the download the earlier task goes on; the new one is queued after it whatever its
  // priority, and starts once it has ended.
  pending({9, "busy", "1.0", KIVO_TASK_STATUS_UNPACKING});
  serve("busy", "2.0", 5);
  receive(10, "busy", KIVO_TASK_ACTION_INSTALL, "2.0");
  kivo_proto_task_list_process();

  EXPECT_THAT(pending_rows(),
              ::testing::ElementsAre(row{8, "gone", ""}, row{2, "web", "3.0"}, row{4, "api", "2.0"},
                                     row{9, "busy", "1.0", KIVO_TASK_STATUS_UNPACKING},
                                     row{10, "busy", "2.0"}));
  EXPECT_THAT(completed_rows(),
              ::testing::ElementsAre(row{1, "web", "2.0", KIVO_TASK_STATUS_MERGED},
                                     row{3, "api", "1.0", KIVO_TASK_STATUS_MERGED},
                                     row{6, "fresh", "", KIVO_TASK_STATUS_ERROR,
                                         "Try to uninstall an app that doesn't exist"},
                                     row{5, "fresh", "1.0", KIVO_TASK_STATUS_MERGED},
                                     row{7, "gone", "2.0", KIVO_TASK_STATUS_MERGED}));
}

}  // namespace
}  // namespace kivo::test
