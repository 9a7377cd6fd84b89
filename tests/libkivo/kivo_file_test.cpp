/*
 * Checks how store files are replaced and which names and paths are accepted. The replace tests
 * write through kivo_file_replace or its JSON variant, then read the target and list its
 * directory: the content must be wholly old or wholly new, and no temporary file may remain.
 * Failures are provoked with missing directories, a directory as target, and a small file system
 * that is first full and then read-only. The name tests also read the log to see what a refusal
 * writes there.
 */
#include "kivo_file.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivo_json.h"
#include "libkivo_log.h"
#include "test_support.h"

namespace kivo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Skips every name that starts with a dot, not just the two standard entries. The order is that of
// readdir, so a list of several names needs an unordered comparison. A directory that cannot be
// opened gives an empty list.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') {
        out.emplace_back(e->d_name);
      }
    }
    closedir(d);
  }
  return out;
}

TEST(FileReplaceTest, WritesBytesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string file = dir / "state.json";
  ASSERT_EQ(kivo_file_replace(file.c_str(), "first"), KIVO_FILE_OK);
  // Set between the two writes so that the second one has permissions to keep.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  // The length is passed because the text holds a zero byte; without it the string would end after
  // "sec".
  ASSERT_EQ(kivo_file_replace(file.c_str(), std::string("sec\0nd", 6)), KIVO_FILE_OK);
  EXPECT_EQ(read_file(file), std::string("sec\0nd", 6));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a replaced file keeps its permissions";
  EXPECT_THAT(entries(dir.path()), ElementsAre("state.json"));
}

TEST(FileReplaceTest, StaleTemporaryFilesAreRemoved) {
  TempDir dir;
  for (const char *name : {"apps.json", "apps.json.tmp.12.0", "apps.json.tmp.99.7",
                           "tasks.json.tmp.1.1", "apps.json.bak"}) {
    write_file(dir / name, "x");
  }
  // Only names made of this file's own name plus ".tmp." go. The file itself, the .bak file and
  // the temporary file of tasks.json stay.
  kivo_file_remove_stale((dir / "apps.json").c_str());
  // A missing directory must be tolerated.
  kivo_file_remove_stale((dir / "missing/apps.json").c_str());
  EXPECT_THAT(entries(dir.path()),
              ::testing::UnorderedElementsAre("apps.json", "tasks.json.tmp.1.1", "apps.json.bak"));
}

TEST(FileReplaceTest, JsonTextIsJanssonsIndentedDump) {
  TempDir dir;
  // Key "b" is put before "a" on purpose: the dump must keep insertion order, leave "ü" unescaped
  // and end without a newline.
  json_ptr root(json_pack("{s:[], s:s, s:{s:i}}", "b", "a", "ü", "c", "d", 1));
  ASSERT_EQ(kivo_file_replace_json((dir / "x.json").c_str(), root.get()), KIVO_FILE_OK);
  EXPECT_EQ(read_file(dir / "x.json"),
            "{\n    \"b\": [],\n    \"a\": \"ü\",\n    \"c\": {\n        \"d\": 1\n    }\n}");
  EXPECT_EQ(kivo_file_replace_json((dir / "y.json").c_str(), nullptr), KIVO_FILE_WRITE_FAILED);
  EXPECT_FALSE(exists(dir / "y.json"));
}

// OPEN_FAILED means the temporary file could not be created; WRITE_FAILED covers what goes wrong
// later, including the rename.
TEST(FileReplaceTest, FailuresLeaveTheOldFileWhole) {
  TempDir dir;
  EXPECT_EQ(kivo_file_replace((dir / "missing/f").c_str(), "x"), KIVO_FILE_OPEN_FAILED);
  EXPECT_EQ(kivo_file_replace("", "x"), KIVO_FILE_OPEN_FAILED);
  // The target is a directory: the rename fails and the temporary file goes.
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  EXPECT_EQ(kivo_file_replace((dir / "d").c_str(), "x"), KIVO_FILE_WRITE_FAILED);
  EXPECT_THAT(entries(dir.path()), ElementsAre("d"));
}

TEST(FileReplaceTest, FullFileSystemLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string mnt = dir / "small";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  const std::string file = mnt + "/apps.json";
  const std::string old(20000, 'o');
  ASSERT_EQ(kivo_file_replace(file.c_str(), old), KIVO_FILE_OK);
  // The new text would fit in 64k by itself, but the old file stays until the rename: 20000 +
  // 60000 bytes exceed 65536.
  EXPECT_EQ(kivo_file_replace(file.c_str(), std::string(60000, 'n')), KIVO_FILE_WRITE_FAILED);
  EXPECT_EQ(read_file(file), old);
  EXPECT_THAT(entries(mnt), ElementsAre("apps.json"));
  // Read-only: the temporary file cannot be created.
  ASSERT_EQ(mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  EXPECT_EQ(kivo_file_replace(file.c_str(), "n"), KIVO_FILE_OPEN_FAILED);
  EXPECT_EQ(read_file(file), old);
  // Unmounted before the test ends, since a directory cannot be removed while something is mounted
  // on it.
  EXPECT_EQ(umount(mnt.c_str()), 0);
}

TEST(FileReplaceTest, ConcurrentWritersEachLeaveAWholeFile) {
  TempDir dir;
  const std::string file = dir / "tasks.json";
  std::vector<std::thread> writers;
  for (char c : {'a', 'b', 'c', 'd'}) {
    // The letter is captured by value because the loop variable changes; the path may be a
    // reference since the threads are joined before it goes away.
    writers.emplace_back([&file, c] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(kivo_file_replace(file.c_str(), std::string(4096 + i, c)), KIVO_FILE_OK);
      }
    });
  }
  for (auto &w : writers) {
    w.join();
  }
  const std::string text = read_file(file);
  // An empty text would pass the next comparison, so it is ruled out first.
  ASSERT_FALSE(text.empty());
  // Each writer uses a single letter, so a mix of two writers would differ from its first letter
  // repeated. Which writer came last does not matter.
  EXPECT_EQ(text, std::string(text.size(), text[0]));
  EXPECT_THAT(entries(dir.path()), ElementsAre("tasks.json"));
}

TEST(NameCheckTest, RefusesNamesThatLeaveTheStore) {
  TempDir dir;
  libkivo_log_init(0, 0, dir.path().c_str(), "log");
  struct Case {
    const char *name;
    bool safe;
  };
  // 255 bytes is the longest name accepted; 256 is refused.
  const std::string longest(255, 'x');
  const std::string too_long(256, 'x');
  for (const Case &c :
       {Case{"app", true}, Case{"1.0-rc.2", true}, Case{"..a", true}, Case{"a b", true},
        Case{longest.c_str(), true}, Case{"", false}, Case{".", false}, Case{"..", false},
        Case{"a/b", false}, Case{"/", false}, Case{"../etc", false}, Case{too_long.c_str(), false},
        Case{nullptr, false}}) {
    EXPECT_EQ(kivo_name_is_safe("app", c.name), c.safe) << (c.name ? c.name : "(null)");
  }
  // Refused for its slash; the newline is there to show that the log prints it as "?" and keeps
  // the message on one line.
  EXPECT_FALSE(kivo_name_is_safe("version", "a/\nb"));
  libkivo_log_record();
  const std::string log = read_file(dir / "log");
  EXPECT_THAT(log, HasSubstr("ERROR[4]: refusing unsafe app name: \"..\""));
  EXPECT_THAT(log, HasSubstr("ERROR[4]: refusing unsafe app name: \"(null)\""));
  EXPECT_THAT(log, HasSubstr("ERROR[4]: refusing unsafe version name: \"a/?b\""));
  // The log settings outlive the test, so they are changed before the temporary directory goes
  // away.
  libkivo_log_init(0, 6, nullptr, nullptr);
}

// The path is judged component by component: "a/../b" contains "..", whereas "a/b..", "..a/b" and
// "..." merely contain the dots.
TEST(PathDotDot, OnlyAWholeComponentCounts) {
  const std::pair<const char *, bool> cases[] = {
      {"..", true},       {"../x", true},   {"a/../b", true}, {"a/..", true},
      {"/..", true},      {"a/b", false},   {"..a/b", false}, {"a/b..", false},
      {"./a/./b", false}, {"a//b/", false}, {"", false},      {"...", false},
  };
  for (const auto &[path, dotdot] : cases) {
    EXPECT_EQ(kivo_path_has_dotdot(path), dotdot) << path;
  }
}

}  // namespace
}  // namespace kivo::test
