// The self-update's restore program on a fixture: a kept copy of an old program, an installed new
// one and a trial record, with stand-ins for systemctl and systemd-run first on the record's PATH.
#include "kivo_self_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "kivo_hash.h"
#include "kivo_json.h"
#include "test_support.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;

class SelfUpdateRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "conf/self_update/kept");
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "app");
    for (const char *tool : {"systemctl", "systemd-run"}) {
      const std::string path = dir / (std::string("bin/") + tool);
      write_file(path,
                 "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + (dir / "calls") + "\n");
      ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    write_file(program(), "new program\n");
    write_file(dir / "conf/self_update/kept/kivo_updater", "old program\n");
    char digest[65] = "";
    ASSERT_EQ(kivo_sha256((dir / "conf/self_update/kept/kivo_updater").c_str(), digest), 0);
    write_file(dir / "conf/self_update/kept/manifest.json",
               R"({"version": "645", "files": [{"path": ")" + program() +
                   R"(", "copy": "kivo_updater", "sha256": ")" + digest + R"(", "mode": 493}]})");
  }

  std::string program() const { return dir / "app/kivo_updater"; }

  // A trial record in STATE, due in DUE seconds, after STARTS counted starts.
  void record(const std::string &state, long due, int starts, const std::string &failure = "") {
    const long deadline = static_cast<long>(time(nullptr)) + due;
    write_file(dir / "conf/self_update.json",
               R"({"trial": "7-1", "state": ")" + state +
                   R"(", "task_id": 7, "old_version": "645", "new_version": "646", "deadline": )" +
                   std::to_string(deadline) + R"(, "confirm_seconds": 10, "starts": )" +
                   std::to_string(starts) + R"(, "last_failure": ")" + failure +
                   R"(", "reason": "", "restore_error": "", "drop_in": ")" + (dir / "drop-in") +
                   R"(", "path": ")" + (dir / "bin") + R"("})");
  }

  int restore(const std::vector<std::string> &words) {
    std::vector<std::string> args{"kivo_updater", KIVO_SELF_UPDATE_RESTORE_WORD, "--config_path",
                                  dir / "conf"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (auto &a : args) {
      argv.push_back(a.data());
    }
    return kivo_self_update_restore_main(static_cast<int>(argv.size()), argv.data());
  }

  std::string field(const char *key) const {
    json_ptr root = kivo_json_load_file((dir / "conf/self_update.json").c_str());
    const json_t *v = json_object_get(root.get(), key);
    return json_is_string(v)    ? json_string_value(v)
           : json_is_integer(v) ? std::to_string(json_integer_value(v))
                                : "";
  }

  TempDir dir;
};

// Each way the restore is run, and what it leaves: the program, the record and the calls made.
TEST_F(SelfUpdateRestore, PutsTheOldVersionBackOnlyWhenItIsDue) {
  struct restore_case {
    const char *name;
    std::string state;
    long due;  // seconds to the deadline
    int starts;
    std::string failure;
    std::vector<std::string> words;
    int status;
    std::string after;   // the record's state afterwards
    std::string reason;  // the record's reason afterwards
    bool put_back;
    std::string calls;  // a call the stand-ins saw ("" for none at all)
  };
  const restore_case cases[] = {
      {"deadline passed without a check",
       "trial",
       -1,
       1,
       "",
       {"deadline", "7-1"},
       0,
       "rolled_back",
       "no check within 10 s",
       true,
       "systemctl restart tarnis.service"},
      {"deadline passed after failed checks",
       "trial",
       0,
       1,
       "update check failed: HTTP 401",
       {"deadline", "7-1"},
       0,
       "rolled_back",
       "update check failed: HTTP 401",
       true,
       "systemctl restart tarnis.service"},
      {"the timer of another trial",
       "trial",
       -1,
       1,
       "",
       {"deadline", "6-1"},
       0,
       "trial",
       "",
       false,
       ""},
      {"a timer early (armed again)",
       "trial",
       30,
       1,
       "",
       {"deadline", "7-1"},
       0,
       "trial",
       "",
       false,
       ""},
      {"a trial confirmed already",
       "confirmed",
       -1,
       1,
       "",
       {"deadline", "7-1"},
       0,
       "confirmed",
       "",
       false,
       ""},
      {"a start within the deadline",
       "trial",
       30,
       1,
       "",
       {"start"},
       0,
       "trial",
       "",
       false,
       "systemd-run --unit=kivo-self-update-7-1-"},
      {"the start after three exits",
       "trial",
       30,
       3,
       "",
       {"start"},
       0,
       "rolled_back",
       "exited 3 times",
       true,
       ""},
      {"a start after the deadline (a boot)",
       "trial",
       -5,
       1,
       "",
       {"start"},
       0,
       "rolled_back",
       "no check within 10 s",
       true,
       ""},
      {"a start after a rollback cut short",
       "rolling_back",
       -5,
       1,
       "",
       {"start"},
       0,
       "rolled_back",
       "",
       true,
       ""},
      {"rollback by hand",
       "trial",
       30,
       1,
       "",
       {"rollback"},
       0,
       "rolled_back",
       "rolled back by hand",
       true,
       "systemctl restart tarnis.service"},
      {"confirm by hand",
       "trial",
       30,
       1,
       "",
       {"confirm"},
       0,
       "confirmed",
       "confirmed by hand",
       false,
       ""},
      {"confirm without a trial",
       "rolled_back",
       30,
       1,
       "",
       {"confirm"},
       1,
       "rolled_back",
       "",
       false,
       ""},
  };
  for (const restore_case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(program(), "new program\n");
    (void)std::filesystem::remove(dir / "calls");
    record(c.state, c.due, c.starts, c.failure);
    EXPECT_EQ(restore(c.words), c.status);
    EXPECT_EQ(field("state"), c.after);
    EXPECT_EQ(field("reason"), c.reason);
    EXPECT_EQ(read_file(program()), c.put_back ? "old program\n" : "new program\n");
    if (c.calls.empty()) {
      EXPECT_EQ(read_file(dir / "calls"), "");
    } else {
      EXPECT_THAT(read_file(dir / "calls"), HasSubstr(c.calls));
    }
  }
}

// A kept copy that no longer matches its digest is not put back: the new version stays, and the
// record says why.
TEST_F(SelfUpdateRestore, ADamagedCopyChangesNothing) {
  write_file(dir / "conf/self_update/kept/kivo_updater", "damaged\n");
  record("trial", -1, 1);
  EXPECT_EQ(restore({"deadline", "7-1"}), 0);
  EXPECT_EQ(read_file(program()), "new program\n");
  EXPECT_EQ(field("state"), "rolled_back");
  EXPECT_THAT(field("restore_error"), HasSubstr("does not match its digest"));
}

}  // namespace
}  // namespace kivo::test
