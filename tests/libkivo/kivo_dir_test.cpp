#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kivo_common.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

using kivo::test::exists;
using kivo::test::read_file;
using kivo::test::TempDir;
using kivo::test::write_file;

// Uses lstat, so a link to a directory does not count as a directory here; a missing path gives
// false too. The "kept link" cases depend on this.
bool is_dir(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_link(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What stands in the way of a directory, made at PATH inside ROOT.
enum class obstacle { none, directory, file, dangling_link, link_to_file, link_to_dir, fifo };

// Returns void because the ASSERT_ macros leave the function with a plain return. ROOT itself is
// needed for the link cases, whose targets are put directly under it.
void make_obstacle(const TempDir &root, const std::string &path, obstacle what) {
  switch (what) {
    case obstacle::none:
      break;
    case obstacle::directory:
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      break;
    case obstacle::file:
      write_file(path, "x");
      break;
    case obstacle::dangling_link:
      ASSERT_EQ(symlink("nowhere", path.c_str()), 0);  // relative to the link's directory
      break;
    case obstacle::link_to_file:
      write_file(root / "target_file", "t");
      ASSERT_EQ(symlink((root / "target_file").c_str(), path.c_str()), 0);
      break;
    // For ROOT/a/b/c the link lies in ROOT/a/b, so two steps up are needed to reach ROOT.
    case obstacle::link_to_dir:
      ASSERT_EQ(mkdir((root / "target_dir").c_str(), 0755), 0);
      // Relative to the link's directory: from ROOT/a/b this is ROOT/target_dir.
      ASSERT_EQ(symlink(path == root / "a/b" ? "../target_dir" : "../../target_dir", path.c_str()),
                0);
      break;
    case obstacle::fifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      break;
  }
}

// One row of the table: what is put in the way beforehand, then the return value and directory
// state expected afterwards.
struct mkdir_case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char *title;
  obstacle at_middle;  // at ROOT/a/b
  obstacle at_final;   // at ROOT/a/b/c (only when the middle is a directory)
  // Success does not imply a new directory: a fifo or a link to a directory at the final place is
  // kept and still gives 0.
  int result;
  bool middle_is_dir;  // ROOT/a/b is a real directory afterwards
  bool final_is_dir;   // ROOT/a/b/c is a real directory afterwards
};

class MkdirRecursive : public ::testing::TestWithParam<mkdir_case> {};

// ROOT/a is a real directory in every case, so only the two lower levels vary. For
// "file_in_middle" a plain file stands at a/b; the call must replace it with a directory, make c
// inside and return 0.
TEST_P(MkdirRecursive, RepairsWhatIsInTheWay) {
  const mkdir_case &c = GetParam();
  TempDir root;
  ASSERT_EQ(mkdir((root / "a").c_str(), 0755), 0);
  make_obstacle(root, root / "a/b", c.at_middle);
  // Nothing can be placed at a/b/c unless a/b is a real directory, so at_final is ignored for the
  // other middles and their rows set it to none.
  if (c.at_middle == obstacle::directory) {
    make_obstacle(root, root / "a/b/c", c.at_final);
  }
  EXPECT_EQ(kivo_mkdir_recursive((root / "a/b/c").c_str(), 0755), c.result);
  EXPECT_EQ(is_dir(root / "a/b"), c.middle_is_dir);
  // Only the last component is checked without following. For "link_to_dir_in_middle" the path
  // passes through the link, so c is found inside target_dir although a/b itself is not a
  // directory.
  EXPECT_EQ(is_dir(root / "a/b/c"), c.final_is_dir);
  if (c.at_middle == obstacle::link_to_file || c.at_final == obstacle::link_to_file) {
    EXPECT_EQ(read_file(root / "target_file"), "t") << "the link's target must stay untouched";
  }
}

// A fifo is never replaced. In the middle it blocks the path and gives -1; at the end it is left
// alone and the call returns 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MkdirRecursive,
    ::testing::Values(
        mkdir_case{"nothing", obstacle::none, obstacle::none, 0, true, true},
        mkdir_case{"existing", obstacle::directory, obstacle::directory, 0, true, true},
        mkdir_case{"file_in_middle", obstacle::file, obstacle::none, 0, true, true},
        mkdir_case{"dangling_link_in_middle", obstacle::dangling_link, obstacle::none, 0, true,
                   true},
        mkdir_case{"link_to_file_in_middle", obstacle::link_to_file, obstacle::none, 0, true, true},
        // A kept link to a directory: the path goes on through it.
        mkdir_case{"link_to_dir_in_middle", obstacle::link_to_dir, obstacle::none, 0, false, true},
        mkdir_case{"fifo_in_middle_kept", obstacle::fifo, obstacle::none, -1, false, false},
        mkdir_case{"file_at_final", obstacle::directory, obstacle::file, 0, true, true},
        mkdir_case{"dangling_link_at_final", obstacle::directory, obstacle::dangling_link, 0, true,
                   true},
        mkdir_case{"link_to_file_at_final", obstacle::directory, obstacle::link_to_file, 0, true,
                   true},
        mkdir_case{"link_to_dir_at_final_kept", obstacle::directory, obstacle::link_to_dir, 0, true,
                   false},
        mkdir_case{"fifo_at_final_kept", obstacle::directory, obstacle::fifo, 0, true, false}),
    [](const auto &param_info) { return std::string(param_info.param.title); });

TEST(MkdirRecursiveModes, CreatesWithModeAndKeepsExisting) {
  TempDir root;
  // The umask would otherwise be taken out of the requested mode: 077, for example, turns 0750
  // into 0700. It belongs to the whole process, so it is put back before the first ASSERT_ that
  // could leave the test early.
  mode_t old = umask(0);
  // The trailing slash is deliberate input: it must not lead to an error or an extra level.
  EXPECT_EQ(kivo_mkdir_recursive((root / "x/y/").c_str(), 0750), 0);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((root / "x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // 0700 differs both from the mode x was created with and from the 0755 asked for next, so a
  // change by the second call would show.
  ASSERT_EQ(chmod((root / "x").c_str(), 0700), 0);
  EXPECT_EQ(kivo_mkdir_recursive((root / "x/y").c_str(), 0755), 0);
  ASSERT_EQ(stat((root / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "an existing directory must not change";
}

TEST(Rmdir, RemovesTreeButNotWhatLinksPointTo) {
  TempDir root;
  TempDir outside;
  // Lives in a second temporary directory, reachable from the tree only through t/d1/to_outside.
  // Its survival shows that the link was not followed.
  write_file(outside / "keep", "k");
  ASSERT_EQ(kivo_mkdir_recursive((root / "t/d1/d2").c_str(), 0755), 0);
  write_file(root / "t/f", "1");
  write_file(root / "t/d1/d2/g", "2");
  ASSERT_EQ(symlink(outside.path().c_str(), (root / "t/d1/to_outside").c_str()), 0);
  ASSERT_EQ(symlink("missing", (root / "t/dangling").c_str()), 0);
  EXPECT_EQ(kivo_rmdir((root / "t").c_str()), 0);
  EXPECT_FALSE(exists(root / "t"));
  EXPECT_EQ(read_file(outside / "keep"), "k");
  EXPECT_NE(kivo_rmdir((root / "missing").c_str()), 0);
}

// Every remover goes through kivo_remove_tree_at: a link to a directory outside the tree is
// removed itself and what it points to stays, also when the link is the path given.
TEST(RemoveTree, LinksAreRemovedNotFollowed) {
  TempDir root;
  TempDir outside;
  ASSERT_EQ(kivo_mkdir_recursive((outside / "sub").c_str(), 0755), 0);
  write_file(outside / "sub/keep", "k");
  ASSERT_EQ(kivo_mkdir_recursive((root / "t/d").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (root / "t/d/to_outside").c_str()), 0);
  // Unlike to_outside, this link is not inside a tree; it is itself the path handed to the remover
  // below.
  ASSERT_EQ(symlink((outside / "sub").c_str(), (root / "link").c_str()), 0);

  EXPECT_EQ(kivo_remove_tree_at(AT_FDCWD, (root / "t").c_str()), 0);
  EXPECT_FALSE(exists(root / "t"));
  EXPECT_EQ(kivo_remove_tree_at(AT_FDCWD, (root / "link").c_str()), 0);
  EXPECT_FALSE(exists(root / "link"));
  EXPECT_EQ(read_file(outside / "sub/keep"), "k");

  // kivo_rmdir wants the directory itself: a link to one is refused, the target untouched.
  ASSERT_EQ(symlink((outside / "sub").c_str(), (root / "link").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_NE(kivo_rmdir((root / "link").c_str()), 0);
  // Only the start of the message is fixed; the reason after it is left open.
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::StartsWith("opendir " + (root / "link") + " failed: "));
  EXPECT_EQ(read_file(outside / "sub/keep"), "k");

  EXPECT_EQ(kivo_remove_tree_at(AT_FDCWD, (root / "missing").c_str()), -1);
  // errno is read straight after the call, before anything else can overwrite it.
  EXPECT_EQ(errno, ENOENT);
}

// Levels below the depth limit stay, and the result says so.
TEST(RemoveTree, DepthLimit) {
  TempDir root;
  ASSERT_EQ(kivo_mkdir_recursive((root / "t/1/2/3").c_str(), 0755), 0);
  write_file(root / "t/1/2/3/f", "deep");
  write_file(root / "t/top", "top");
  // The tree is named relative to this descriptor, so the calls below also cover a directory other
  // than AT_FDCWD.
  const int dir = open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // The directories t, 1, 2 and 3 nest four deep. A limit of 2 does not reach f, so the result is
  // -1, yet t/top is still removed; a limit of 4 is enough for the whole tree.
  EXPECT_EQ(kivo_remove_tree_at(dir, "t", 2), -1);
  EXPECT_FALSE(exists(root / "t/top"));
  EXPECT_EQ(read_file(root / "t/1/2/3/f"), "deep");
  EXPECT_EQ(kivo_remove_tree_at(dir, "t", 4), 0);
  EXPECT_FALSE(exists(root / "t"));
  close(dir);
}

TEST(RmdirAsync, RemovesTreeAndIgnoresMissingPath) {
  TempDir root;
  ASSERT_EQ(kivo_mkdir_recursive((root / "t/a b/c").c_str(), 0755), 0);
  write_file(root / "t/a b/c/f", "1");
  kivo::test::LogCapture logged;
  kivo_rmdir_async((root / "t").c_str());
  kivo_rmdir_async((root / "missing").c_str());
  kivo_rmdir_async(nullptr);
  std::string err = logged.texts();
  EXPECT_FALSE(exists(root / "t"));
  EXPECT_EQ(err, "rm exited with status 0\n") << "one run only, for the existing path";
}

TEST(Copy, FileKeepsModeOwnerAndTimes) {
  TempDir root;
  write_file(root / "empty", "");
  if (geteuid() == 0) {
    ASSERT_EQ(chown((root / "empty").c_str(), 1234, 5678), 0);
  }
  ASSERT_EQ(chmod((root / "empty").c_str(), 04751), 0);
  const struct timespec times[2] = {{1000000, 5}, {2000000, 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root / "empty").c_str(), times, 0), 0);
  kivo::test::LogCapture logged;
  EXPECT_EQ(kivo_copy((root / "empty").c_str(), (root / "copy").c_str()), 0);
  EXPECT_EQ(logged.texts(),
            "File copied successfully from " + (root / "empty") + " to " + (root / "copy") + "\n");
  struct stat st {};
  ASSERT_EQ(stat((root / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 04751u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST(Copy, DirectoryMergesIntoExistingDestination) {
  TempDir root;
  ASSERT_EQ(kivo_mkdir_recursive((root / "src/sub").c_str(), 0755), 0);
  write_file(root / "src/a", "new a");
  // Compared in full below, so a copy that ends after a first chunk would be noticed.
  write_file(root / "src/sub/b", std::string(300000, 'b'));
  ASSERT_EQ(symlink("a", (root / "src/link_to_a").c_str()), 0);
  ASSERT_EQ(kivo_mkdir_recursive((root / "dst").c_str(), 0755), 0);
  // 30 bytes against the 5 of "new a": without truncation the last 25 would remain in the copy.
  write_file(root / "dst/a", "old a, longer than the new one");
  write_file(root / "dst/other", "o");
  testing::internal::CaptureStdout();
  EXPECT_EQ(kivo_copy((root / "src").c_str(), (root / "dst").c_str()), 0);
  // The text is dropped, but the capture has to end: only one capture of stdout can be active at a
  // time.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(root / "dst/a"), "new a");
  EXPECT_EQ(read_file(root / "dst/sub/b"), std::string(300000, 'b'));
  EXPECT_EQ(read_file(root / "dst/other"), "o");
  EXPECT_FALSE(is_link(root / "dst/link_to_a")) << "links are followed: content is copied";
  EXPECT_EQ(read_file(root / "dst/link_to_a"), "new a");
}

TEST(Copy, Failures) {
  TempDir root;
  testing::internal::CaptureStderr();
  EXPECT_EQ(kivo_copy((root / "missing").c_str(), (root / "d").c_str()), -1);
  write_file(root / "f", "x");
  EXPECT_EQ(copy_file((root / "f").c_str(), (root / "no/such/dir/f").c_str()), -1);
  ASSERT_EQ(kivo_mkdir_recursive((root / "src").c_str(), 0755), 0);
  // Copying follows links, so one with no target makes the copy of the whole directory report
  // failure.
  ASSERT_EQ(symlink("gone", (root / "src/dangling").c_str()), 0);
  EXPECT_EQ(copy_directory((root / "src").c_str(), (root / "dst").c_str()), -1);
  // One capture collects the messages of all three failing calls, so each text is searched for
  // anywhere in it.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to get file status"), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to open destination file"), std::string::npos) << err;
}

}  // namespace
