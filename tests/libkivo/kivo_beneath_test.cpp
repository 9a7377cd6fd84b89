// Resolution of paths beneath a root: kivo_open_beneath, kivo_dir_beneath, kivo_parent_cache and
// kivo_copy_beneath, each through the kernel's openat2 and through the walk used without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kivo_file.h"
#include "test_support.h"

namespace kivo::test {
namespace {

// A root with a merged /usr (relative and absolute links that stay inside) and links that lead
// to a directory beside it.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    kivo_beneath_use_openat2(GetParam());
    ASSERT_EQ(mkdir(root_path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside().c_str(), 0755), 0);
    write_file(outside() + "/secret", "secret");
    ASSERT_EQ(mkdir((root_path() + "/usr").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_path() + "/usr/lib").c_str(), 0755), 0);
    ASSERT_EQ(symlink("usr/lib", (root_path() + "/lib").c_str()), 0);
    ASSERT_EQ(symlink((root_path() + "/usr/lib").c_str(), (root_path() + "/lib64").c_str()), 0);
    ASSERT_EQ(symlink(outside().c_str(), (root_path() + "/out").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (root_path() + "/up").c_str()), 0);
    ASSERT_EQ(symlink("../../../outside/secret", (root_path() + "/usr/lib/to_secret").c_str()), 0);
    root_ = kivo_root_open(root_path());
    ASSERT_TRUE(root_);
  }
  void TearDown() override { kivo_beneath_use_openat2(true); }

  // The type and mode of PATH itself (0 when nothing is there).
  static mode_t status_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }
  std::string root_path() const { return dir_ / "root"; }
  std::string outside() const { return dir_ / "outside"; }
  // errno of an open of NAME beneath the root with FLAGS; 0 when it opened.
  int open_error(const char *name, int flags) const {
    const unique_fd fd = kivo_open_beneath(root_, name, flags, 0644);
    return fd ? 0 : errno;
  }

  TempDir dir_;
  kivo_root root_;
};

TEST_P(BeneathTest, LinksThatStayInsideAreFollowedOthersRefused) {
  struct Case {
    const char *name;
    int flags;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"lib/a", O_WRONLY | O_CREAT, 0},                  // relative merged-/usr link
      {"/lib64/b", O_WRONLY | O_CREAT, 0},               // absolute link naming the root's own path
      {"usr/../lib/c", O_WRONLY | O_CREAT, 0},           // ".." inside
      {"", O_PATH | O_DIRECTORY, 0},                     // the root itself
      {"out/secret", O_WRONLY | O_TRUNC, EXDEV},         // absolute link out
      {"up/secret", O_WRONLY | O_TRUNC, EXDEV},          // relative link out
      {"../outside/secret", O_WRONLY | O_TRUNC, EXDEV},  // ".." out
      {"usr/../../outside/secret", O_RDONLY, EXDEV},
      {"lib/to_secret", O_WRONLY | O_TRUNC, EXDEV},               // last link out
      {"lib/to_secret", O_WRONLY | O_TRUNC | O_NOFOLLOW, ELOOP},  // a last link not followed
      {"lib/missing/x", O_WRONLY | O_CREAT, ENOENT},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(open_error(c.name, c.flags), c.error) << c.name;
  }
  EXPECT_TRUE(exists(root_path() + "/usr/lib/a"));
  EXPECT_TRUE(exists(root_path() + "/usr/lib/b"));
  EXPECT_TRUE(exists(root_path() + "/usr/lib/c"));
  EXPECT_EQ(read_file(outside() + "/secret"), "secret");
}

TEST_P(BeneathTest, UnderTheRootEveryLinkStaysInside) {
  const kivo_root slash = kivo_root_open("");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash.real, "/");
  const std::string through_absolute = root_path() + "/out/secret";
  const unique_fd fd = kivo_open_beneath(slash, through_absolute, O_RDONLY);
  EXPECT_TRUE(fd) << strerror(errno);
  const unique_fd up = kivo_open_beneath(slash, "../../" + through_absolute, O_RDONLY);
  EXPECT_TRUE(up) << "\"..\" stays at the root: " << strerror(errno);
}

TEST_P(BeneathTest, MagicLinksAreNeverFollowed) {
  const unique_fd dir(open(outside().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const std::string fd_name = "self/fd/" + std::to_string(dir.get()) + "/secret";
  const kivo_root proc = kivo_root_open("/proc");
  ASSERT_TRUE(proc);
  const unique_fd from_proc = kivo_open_beneath(proc, fd_name, O_RDONLY);
  EXPECT_FALSE(from_proc);
  EXPECT_EQ(errno, ELOOP);
  const kivo_root slash = kivo_root_open("");
  const unique_fd from_root = kivo_open_beneath(slash, "/proc/" + fd_name, O_RDONLY);
  EXPECT_FALSE(from_root);
  EXPECT_EQ(errno, ELOOP);
}

TEST_P(BeneathTest, DirectoriesAreMadeInsideAndALinkOutStays) {
  write_file(root_path() + "/usr/file", "in the way");
  ASSERT_EQ(symlink("nowhere", (root_path() + "/usr/dangling").c_str()), 0);
  for (const char *name : {"lib/new/deeper", "usr/file/sub"}) {
    EXPECT_TRUE(kivo_dir_beneath(root_, name, true)) << name << ": " << strerror(errno);
  }
  struct stat st {};
  EXPECT_EQ(stat((root_path() + "/usr/lib/new/deeper").c_str(), &st), 0);
  EXPECT_EQ(lstat((root_path() + "/usr/file/sub").c_str(), &st), 0);
  write_file(root_path() + "/usr/file2", "");
  ASSERT_EQ(symlink("../file2", (root_path() + "/usr/lib/to_file").c_str()), 0);
  struct refused {
    const char *name;
    int error;
  };
  for (const refused &r :
       {refused{"out/made", EXDEV}, refused{"up/made", EXDEV},
        refused{"usr/lib/to_secret/made", EXDEV}, refused{"usr/dangling/sub", ENOENT},
        refused{"usr/lib/to_file/sub", ENOTDIR}}) {
    EXPECT_FALSE(kivo_dir_beneath(root_, r.name, true)) << r.name;
    EXPECT_EQ(errno, r.error) << r.name;
  }
  EXPECT_TRUE(S_ISLNK(status_of(root_path() + "/usr/dangling")));
  EXPECT_FALSE(exists(outside() + "/made"));
  EXPECT_TRUE(S_ISLNK(status_of(root_path() + "/out")));
}

TEST_P(BeneathTest, ParentCacheKeepsOneDirectoryForConsecutiveNames) {
  kivo_parent_cache parents(root_, false);
  std::string base;
  const int first = parents.parent("usr/lib/a", base);
  ASSERT_GE(first, 0);
  EXPECT_EQ(base, "a");
  EXPECT_EQ(parents.parent("/usr/lib/b", base), first);
  EXPECT_EQ(base, "b");
  EXPECT_GE(parents.parent("top", base), 0);
  EXPECT_EQ(base, "top");
  EXPECT_LT(parents.parent("out/secret", base), 0);
  EXPECT_EQ(errno, EXDEV);
}

TEST_P(BeneathTest, CopyReplacesLinksAndNeverWritesThroughThem) {
  const std::string source = dir_ / "source";
  ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
  write_file(source + "/app.conf", "restored");
  ASSERT_EQ(chmod((source + "/app.conf").c_str(), 0640), 0);
  ASSERT_EQ(mkdir((root_path() + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(symlink((outside() + "/secret").c_str(), (root_path() + "/etc/app.conf").c_str()), 0);
  EXPECT_EQ(kivo_copy_beneath(source.c_str(), root_, "etc"), 0);
  struct stat st {};
  ASSERT_EQ(lstat((root_path() + "/etc/app.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(root_path() + "/etc/app.conf"), "restored");
  EXPECT_EQ(read_file(outside() + "/secret"), "secret");
  EXPECT_NE(kivo_copy_beneath(source.c_str(), root_, "out/etc"), 0);
  EXPECT_NE(kivo_copy_beneath((source + "/app.conf").c_str(), root_, "up/secret"), 0);
  EXPECT_FALSE(exists(outside() + "/etc"));
  EXPECT_EQ(read_file(outside() + "/secret"), "secret");
}

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(true, false),
                         [](const auto &param_info) {
                           return param_info.param ? "openat2" : "walk";
                         });

}  // namespace
}  // namespace kivo::test
