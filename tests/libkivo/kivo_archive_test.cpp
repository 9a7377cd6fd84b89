#include "kivo_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kivo_file.h"
#include "kivo_handle.h"
#include "libkivo_log.h"
#include "link_swapper.h"
#include "log_capture.h"
#include "test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// One entry of a test archive. A link target makes a symbolic link, a hard-link target a hard
// link; otherwise a name ending in "/" is a directory and anything else a regular file.
struct spec {
  // Every member has a default, so a test names only what matters to it; designated initializers
  // must keep the order of declaration.
  std::string name{};
  std::string data{};
  std::string symlink{};
  std::string hardlink{};
  mode_t type = 0;  // AE_IFIFO, AE_IFCHR, ...: a special file; 0 as above
  mode_t perm = 0644;
  std::string uname = "root";
  std::string gname = "root";
  time_t mtime = 1600000000;
};

enum class format { tar, tar_gz, ar };

// Writes ENTRIES to PATH with libarchive's writer.
void make_archive(const std::string &path, const std::vector<spec> &entries,
                  format f = format::tar) {
  // The handle frees the writer even when one of the assertions below returns early.
  c_handle<archive, archive_write_free> w(archive_write_new());
  ASSERT_TRUE(w);
  ASSERT_EQ(f == format::ar ? archive_write_set_format_ar_svr4(w.get())
                            : archive_write_set_format_pax_restricted(w.get()),
            ARCHIVE_OK);
  // libarchive takes its format and filters before the archive is opened, so this cannot move
  // below the open call.
  if (f == format::tar_gz) {
    ASSERT_EQ(archive_write_add_filter_gzip(w.get()), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(w.get(), path.c_str()), ARCHIVE_OK);
  for (const spec &s : entries) {
    c_handle<archive_entry, archive_entry_free> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), s.name.c_str());
    // Hard links are tested first and become regular entries with a link target and no size, since
    // their content belongs to the entry they name.
    if (!s.hardlink.empty()) {
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_set_hardlink(e.get(), s.hardlink.c_str());
    } else if (!s.symlink.empty()) {
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_set_symlink(e.get(), s.symlink.c_str());
    } else if (s.type != 0) {
      archive_entry_set_filetype(e.get(), s.type);
    } else {
      archive_entry_set_filetype(e.get(), s.name.ends_with('/') ? AE_IFDIR : AE_IFREG);
      // The size goes into the header, which is written before the data, so it has to equal the
      // number of bytes that follow.
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(s.data.size()));
    }
    archive_entry_set_perm(e.get(), s.perm);
    archive_entry_set_uname(e.get(), s.uname.c_str());
    archive_entry_set_gname(e.get(), s.gname.c_str());
    // An owner number that no test expects on disk: it would show up if extraction used the
    // numbers instead of the names.
    archive_entry_set_uid(e.get(), 4321);
    archive_entry_set_gid(e.get(), 4321);
    archive_entry_set_mtime(e.get(), s.mtime, 0);
    ASSERT_EQ(archive_write_header(w.get(), e.get()), ARCHIVE_OK) << s.name;
    if (!s.data.empty()) {
      ASSERT_EQ(archive_write_data(w.get(), s.data.data(), s.data.size()),
                static_cast<la_ssize_t>(s.data.size()));
    }
  }
  // Closing writes the end of the archive. It is checked here because an error during the later
  // free would go unnoticed.
  ASSERT_EQ(archive_write_close(w.get()), ARCHIVE_OK);
}

// Uses lstat, so a link is described itself and not its target. A failure is recorded and gives a
// zeroed result, which lets the caller go on.
struct stat status(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Everything under ROOT except the subtree SKIP, each path with its type, mode, links, size, owner,
// modification time and content.
std::map<std::string, std::string> tree(const std::string &root, const std::string &skip) {
  // Sorted by path, so two snapshots compare equal whatever order the directories are read in.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    const std::string p = it->path().string();
    if (p == skip) {
      // Keeps the iterator from descending into the skipped directory; the loop's increment then
      // moves on to its next sibling.
      it.disable_recursion_pending();
      continue;
    }
    const struct stat st = status(p);
    // The link count shows a hard link made to a file from elsewhere, and the times in nanoseconds
    // show a rewrite with the same content.
    out[p] = std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " " +
             std::to_string(st.st_size) + " " + std::to_string(st.st_uid) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
             read_file(p);
  }
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  // Must stay the first member, since the two paths below are built from it in order of
  // declaration.
  TempDir dir;
  const std::string archive_path = dir / "pkg.tar";
  const std::string dest = dir / "dest";
};

TEST_F(ArchiveTest, FileListHoldsTheNamesAsStoredInArchiveOrder) {
  make_archive(archive_path, {{.name = "./"}, {.name = "./bin/"}, {.name = "./bin/tool"}});
  std::string unsafe;
  ASSERT_EQ(kivo_write_file_list(archive_path.c_str(), (dir / "file_list.txt").c_str(), &unsafe),
            0);
  EXPECT_EQ(read_file(dir / "file_list.txt"), "./\n./bin/\n./bin/tool\n");
  EXPECT_EQ(unsafe, "");
}

// The list lies where the package file was extracted; a link planted there is not followed, and
// a FIFO does not block.
TEST_F(ArchiveTest, FileListIsWrittenOnlyToARegularFile) {
  make_archive(archive_path, {{.name = "./"}});
  write_file(dir / "elsewhere", "keep");
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "link_list").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo_list").c_str(), 0600), 0);
  // The link must not lead the writer to the other file, and opening a FIFO that nobody reads
  // would hang in an ordinary blocking open.
  for (const std::string &list : {dir / "link_list", dir / "fifo_list"}) {
    EXPECT_EQ(kivo_write_file_list(archive_path.c_str(), list.c_str()), -1) << list;
  }
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
}

TEST_F(ArchiveTest, ExtractsFilesWithModesTimesAndLinksUnderTheDestination) {
  // The names vary on purpose: with "./", without it, and with a leading slash that must still end
  // up under the destination. etc/ has no entry of its own, so its directory has to be made on the
  // way. The hard link names its target as "./bin/tool".
  make_archive(archive_path,
               {{.name = "./bin/", .perm = 0750, .mtime = 1500000000},
                {.name = "./bin/tool", .data = "#!/bin/sh\n", .perm = 0755, .mtime = 1500000001},
                {.name = "etc/app.conf", .data = "a=1\n", .perm = 0640, .mtime = 1500000002},
                {.name = "/abs/file", .data = "absolute"},
                {.name = "bin/shell", .symlink = "/bin/sh"},
                {.name = "bin/tool2", .hardlink = "./bin/tool"}},
               format::tar_gz);
  ASSERT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str()), 0);

  EXPECT_EQ(read_file(dest + "/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(dest + "/etc/app.conf"), "a=1\n");
  EXPECT_EQ(read_file(dest + "/abs/file"), "absolute");
  struct expected {
    const char *path;
    mode_t mode;
    time_t mtime;
  };
  // The row for /bin is the telling one. Creating files inside a directory changes its
  // modification time, so 1500000000 is still there at the end only if the time is set after those
  // files were written.
  for (const expected &e : {expected{"/bin", S_IFDIR | 0750, 1500000000},
                            expected{"/bin/tool", S_IFREG | 0755, 1500000001},
                            expected{"/etc/app.conf", S_IFREG | 0640, 1500000002}}) {
    const struct stat st = status(dest + e.path);
    EXPECT_EQ(st.st_mode, e.mode) << e.path;
    EXPECT_EQ(st.st_mtim.tv_sec, e.mtime) << e.path;
  }
  EXPECT_EQ(fs::read_symlink(dest + "/bin/shell"), "/bin/sh");  // a link may point anywhere
  // The same inode number proves a real hard link and not a copy.
  EXPECT_EQ(status(dest + "/bin/tool2").st_ino, status(dest + "/bin/tool").st_ino);
}

TEST_F(ArchiveTest, OwnerIsTakenByNameAndRootWhenTheNodeDoesNotKnowIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "setting owners needs root";
  }
  make_archive(archive_path, {{.name = "known", .uname = "nobody", .gname = "nogroup"},
                              {.name = "unknown", .uname = "kivo-nobody", .gname = "kivo-none"},
                              {.name = "unnamed", .uname = "", .gname = ""}});
  ASSERT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str()), 0);
  struct expected {
    const char *name;
    uid_t uid;
    gid_t gid;
  };
  // 65534 is the usual number of nobody and nogroup on Debian-like systems. The other two names
  // cannot be looked up, so both fall back to 0.
  for (const expected &e :
       {expected{"/known", 65534, 65534}, expected{"/unknown", 0, 0}, expected{"/unnamed", 0, 0}}) {
    const struct stat st = status(dest + e.name);
    EXPECT_EQ(st.st_uid, e.uid) << e.name;  // never the archive's numeric 4321
    EXPECT_EQ(st.st_gid, e.gid) << e.name;
  }
}

TEST_F(ArchiveTest, ExistingDirectoriesAndLinksToThemAreLeftUntouched) {
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dest + "/data").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "target").c_str(), 0711), 0);
  ASSERT_EQ(symlink((dir / "target").c_str(), (dest + "/lnk").c_str()), 0);
  // Only root may give a directory away. Without root the owner stays the current user, and the
  // comparison with the earlier state still holds.
  if (geteuid() == 0) {
    ASSERT_EQ(lchown((dest + "/data").c_str(), 65534, 65534), 0);
  }
  const struct timespec times[2] = {{1234, 0}, {1234, 0}};
  // The old time is set last, after the changes above, so any later write to the directory's
  // attributes or entries that touches the time is visible.
  ASSERT_EQ(utimensat(AT_FDCWD, (dest + "/data").c_str(), times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "target").c_str(), times, 0), 0);
  const struct stat data_before = status(dest + "/data");
  const struct stat target_before = status(dir / "target");

  // The package asks for 0755 where the node has 0700 and 0711, so a mode applied by mistake would
  // show. The last entry is a regular file with the name of a link to a directory: extraction
  // still succeeds, and the link stays a link.
  make_archive(archive_path, {{.name = "data/", .perm = 0755},
                              {.name = "lnk/", .perm = 0755},
                              {.name = "lnk", .data = "a file over the link"}});
  ASSERT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str()), 0);

  for (const auto &[path, before] :
       {std::pair{dest + "/data", data_before}, std::pair{dir / "target", target_before}}) {
    const struct stat after = status(path);
    EXPECT_EQ(after.st_mode, before.st_mode) << path;
    EXPECT_EQ(after.st_uid, before.st_uid) << path;
    EXPECT_EQ(after.st_mtim.tv_sec, 1234) << path;
  }
  EXPECT_TRUE(S_ISLNK(status(dest + "/lnk").st_mode));
}

TEST_F(ArchiveTest, LinksThatExistOnTheNodeAreFollowed) {
  // A merged /usr: lib is a link to usr/lib.
  ASSERT_TRUE(fs::create_directories(dest + "/usr/lib"));
  // The target is relative and resolves to dest/usr/lib, inside the destination, so following it
  // is allowed.
  ASSERT_EQ(symlink("usr/lib", (dest + "/lib").c_str()), 0);
  make_archive(archive_path, {{.name = "./lib/"}, {.name = "./lib/libx.so", .data = "elf"}});
  ASSERT_EQ(kivo_write_file_list(archive_path.c_str(), (dir / "list").c_str()), 0);
  ASSERT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str()), 0);
  EXPECT_EQ(read_file(dest + "/usr/lib/libx.so"), "elf");
  EXPECT_TRUE(S_ISLNK(status(dest + "/lib").st_mode));
}

// An empty destination is the root: the entry names the temporary directory from the root. A
// relative destination is joined the same way, from the working directory.
TEST_F(ArchiveTest, EmptyAndRelativeDestinationsAreJoinedWithTheName) {
  // Drops the leading slash: a temporary directory /tmp/abc gives the entry name tmp/abc/rooted,
  // which an empty destination turns back into the absolute path.
  const std::string from_root = dir.path().substr(1) + "/rooted";
  make_archive(archive_path, {{.name = from_root, .data = "r"}});
  ASSERT_EQ(kivo_decompress("", archive_path.c_str()), 0);
  EXPECT_EQ(read_file(dir / "rooted"), "r");

  // The relative path may well contain "..", which is allowed in a destination though it is
  // refused in an entry name.
  const std::string relative = fs::relative(dir.path(), fs::current_path()).string();
  make_archive(archive_path, {{.name = "rel/file", .data = "x"}});
  ASSERT_EQ(kivo_decompress(relative.c_str(), archive_path.c_str()), 0);
  EXPECT_EQ(read_file(dir / "rel/file"), "x");
}

struct unsafe_case {
  const char *what;
  std::vector<spec> entries;  // the last one before "after" is the unsafe one
  // The name exactly as stored in the archive, without any tidying: "./a//b/lnk/c/d" is reported
  // with its dot and its double slash.
  std::string unsafe_name;
};

// GoogleTest finds this by argument lookup and prints the short label; otherwise it would dump the
// bytes of the struct.
void PrintTo(const unsafe_case &c, std::ostream *os) { *os << c.what; }

class UnsafeArchiveTest : public ArchiveTest, public ::testing::WithParamInterface<unsafe_case> {};

// Nothing of an unsafe archive is written outside its destination, and nothing from the unsafe
// entry on is written at all.
TEST_P(UnsafeArchiveTest, IsRefusedAndWritesNothingOutside) {
  // ROOT holds the destination and, beside it, what must stay as it is.
  const std::string root = dir / "root";
  // The destination and the directory to protect are siblings under one root, so an entry such as
  // "../x" would land in root and appear in the snapshot.
  const std::string inside = root + "/dest";
  const std::string outside = root + "/outside";
  ASSERT_TRUE(fs::create_directories(outside));
  write_file(outside + "/secret", "keep");
  std::vector<spec> entries;
  // Taken by value, because the parameter is const and the "@" has to be replaced by a path known
  // only at run time.
  for (spec s : GetParam().entries) {
    // "@" stands for the directory beside the destination.
    if (s.symlink == "@") {
      s.symlink = outside;
    }
    entries.push_back(s);
  }
  // An ordinary entry behind the refused one. If it turns up in the destination, extraction went
  // on after the refusal.
  entries.push_back({.name = "after", .data = "after"});
  make_archive(archive_path, entries);
  // The destination is left out, since entries before the refused one may rightly have been
  // written there.
  const auto before = tree(root, inside);

  const std::string list = dir / "file_list.txt";
  std::string unsafe;
  // Listing, scanning and extracting must agree on the verdict and on the name. The name is
  // cleared between the calls so that an earlier answer cannot satisfy a later check.
  EXPECT_EQ(kivo_write_file_list(archive_path.c_str(), list.c_str(), &unsafe), KIVO_ARCHIVE_UNSAFE);
  EXPECT_EQ(unsafe, GetParam().unsafe_name);
  // A refused archive leaves no partial list behind, although entries before the refused one had
  // acceptable names.
  EXPECT_FALSE(exists(list));

  unsafe.clear();
  EXPECT_EQ(kivo_archive_scan(archive_path.c_str(), nullptr, &unsafe), KIVO_ARCHIVE_UNSAFE);
  EXPECT_EQ(unsafe, GetParam().unsafe_name);

  unsafe.clear();
  EXPECT_EQ(kivo_decompress(inside.c_str(), archive_path.c_str(), &unsafe), KIVO_ARCHIVE_UNSAFE);
  EXPECT_EQ(unsafe, GetParam().unsafe_name);
  EXPECT_FALSE(exists(inside + "/after"));
  EXPECT_EQ(tree(root, inside), before);
}

// A symbolic link alone is accepted wherever it points; what is refused is a later entry that goes
// through it. The spellings differ to show that paths are compared in a normal form: "./lnk" is
// the same link as in "lnk/new". For hard links the entry's own name is reported, "h", and not the
// target. In link_over_directory_entry the name d is first a directory and then a link, and the
// later meaning counts.
INSTANTIATE_TEST_SUITE_P(
    Entries, UnsafeArchiveTest,
    ::testing::Values(
        unsafe_case{"dotdot", {{.name = "../x", .data = "x"}}, "../x"},
        unsafe_case{"dotdot_inside",
                    {{.name = "a/", .perm = 0755}, {.name = "a/../../x", .data = "x"}},
                    "a/../../x"},
        unsafe_case{"through_link",
                    {{.name = "lnk", .symlink = "@"}, {.name = "lnk/secret"}},
                    "lnk/secret"},
        unsafe_case{"through_dotted_link",
                    {{.name = "./lnk", .symlink = "@"}, {.name = "lnk/new", .data = "x"}},
                    "lnk/new"},
        unsafe_case{"through_nested_link",
                    {{.name = "a/"},
                     {.name = "a/b/lnk", .symlink = "@"},
                     {.name = "./a//b/lnk/c/d", .data = "x"}},
                    "./a//b/lnk/c/d"},
        unsafe_case{"link_over_directory_entry",
                    {{.name = "d/"}, {.name = "d", .symlink = "@"}, {.name = "d/secret"}},
                    "d/secret"},
        unsafe_case{"hard_link_outside", {{.name = "h", .hardlink = "../outside/secret"}}, "h"},
        unsafe_case{"hard_link_through_link",
                    {{.name = "lnk", .symlink = "@"}, {.name = "h", .hardlink = "lnk/secret"}},
                    "h"},
        unsafe_case{"through_hard_link_of_link",
                    {{.name = "lnk", .symlink = "@"},
                     {.name = "h", .hardlink = "lnk"},
                     {.name = "h/secret", .data = "x"}},
                    "h/secret"},
        unsafe_case{"link_as_destination", {{.name = "./", .symlink = "@"}}, "./"},
        // Names the file list cannot hold: the removal would act on pieces of them.
        unsafe_case{"newline_in_name", {{.name = "bad\nname", .data = "x"}}, "bad\nname"},
        unsafe_case{"control_character", {{.name = "a\x01b", .data = "x"}}, "a\x01b"},
        unsafe_case{"name_past_the_line",
                    {{.name = std::string(255, 'n'), .data = "x"}},
                    std::string(255, 'n')},
        // Special files.
        unsafe_case{"fifo", {{.name = "pipe", .type = AE_IFIFO}}, "pipe"},
        unsafe_case{"character_device", {{.name = "dev/null", .type = AE_IFCHR}}, "dev/null"},
        unsafe_case{"block_device", {{.name = "sda", .type = AE_IFBLK}}, "sda"}),
    [](const ::testing::TestParamInfo<unsafe_case> &param) { return param.param.what; });

struct member_case {
  const char *what;
  format f;
  const char *name;
  // True compares the whole stored name apart from a leading "./"; false accepts the name as a
  // part of the stored one.
  bool exact;
  const char *file;  // the extracted file's name, or "" for none
};

void PrintTo(const member_case &c, std::ostream *os) { *os << c.what; }

class SpecifyFileTest : public ArchiveTest, public ::testing::WithParamInterface<member_case> {};

TEST_P(SpecifyFileTest, ExtractsTheFirstMatchingRegularMemberUnderItsBaseName) {
  const member_case &c = GetParam();
  if (c.f == format::ar) {
    make_archive(archive_path,
                 {{.name = "debian-binary", .data = "2.0\n"},
                  {.name = "control.tar.gz", .data = "control"},
                  {.name = "data.tar.xz", .data = "data"}},
                 format::ar);
  } else {
    // The first two entries are decoys that also contain "data.tar": a directory and a symbolic
    // link. Both have to be passed over in favour of the regular file behind them.
    make_archive(archive_path, {{.name = "./data.tar.d/"},
                                {.name = "./pkg/data.tar.lnk", .symlink = "/etc/shadow"},
                                {.name = "./control.tar.gz", .data = "control"},
                                {.name = "./pkg/data.tar.xz", .data = "data"}});
  }
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  const auto path =
      kivo_decompress_specify_file(archive_path.c_str(), c.name, dest.c_str(), c.exact);
  // Returns before the checks below, since reading an empty optional is undefined.
  if (*c.file == '\0') {
    EXPECT_FALSE(path);
    return;
  }
  ASSERT_TRUE(path);
  // Folders are dropped from the result: ./pkg/data.tar.xz comes out as data.tar.xz directly in
  // the destination.
  EXPECT_EQ(*path, dest + "/" + c.file);
  EXPECT_EQ(read_file(*path), std::string(c.file).starts_with("data") ? "data" : "control");
}

// The exact cases mark the border: "control.tar.gz" finds ./control.tar.gz, since only the "./" is
// ignored, but "data.tar.xz" does not find ./pkg/data.tar.xz because the folder belongs to the
// name.
INSTANTIATE_TEST_SUITE_P(
    Members, SpecifyFileTest,
    ::testing::Values(
        member_case{"substring", format::tar, "data.tar", false, "data.tar.xz"},
        member_case{"substring_dotted", format::tar, "./control.tar", false, "control.tar.gz"},
        member_case{"exact_dotted", format::tar, "control.tar.gz", true, "control.tar.gz"},
        member_case{"exact_needs_whole_name", format::tar, "data.tar.xz", true, ""},
        member_case{"exact_with_folder", format::tar, "./pkg/data.tar.xz", true, "data.tar.xz"},
        member_case{"no_match", format::tar, "control.tar.zst", false, ""},
        member_case{"ar_substring", format::ar, "data.tar", false, "data.tar.xz"}),
    [](const ::testing::TestParamInfo<member_case> &param) { return param.param.what; });

TEST_F(ArchiveTest, CancelStopsBetweenEntries) {
  make_archive(
      archive_path,
      {{.name = "one", .data = "1"}, {.name = "two", .data = "2"}, {.name = "three", .data = "3"}});
  int asked = 0;
  // The callback is asked once before each entry. The first answer is false and "one" is written;
  // the second is true, so "two" and everything behind it is left out and the call fails with -1.
  EXPECT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str(), nullptr,
                            [&asked] { return ++asked == 2; }),
            -1);
  EXPECT_EQ(read_file(dest + "/one"), "1");
  EXPECT_FALSE(exists(dest + "/two"));
  EXPECT_FALSE(exists(dest + "/three"));
}

// The scan reads the whole archive, writes nothing, and sums what extracting it would write.
TEST_F(ArchiveTest, ScanSumsTheRegularFilesAndWritesNothing) {
  make_archive(archive_path,
               {{.name = "./"},
                {.name = "./bin/"},
                {.name = "./bin/tool", .data = std::string(3000, 't')},
                {.name = "./lnk", .symlink = "bin/tool"},
                {.name = "./hard", .hardlink = "./bin/tool"},
                {.name = "./etc.conf", .data = "abc"}},
               format::tar_gz);
  uint64_t bytes = 0;
  std::string unsafe;
  EXPECT_EQ(kivo_archive_scan(archive_path.c_str(), &bytes, &unsafe), 0);
  // 3000 bytes of tool plus 3 of etc.conf. The hard link repeats the content of tool and adds
  // nothing, and neither do the directories or the symbolic link.
  EXPECT_EQ(bytes, 3003u);
  EXPECT_EQ(unsafe, "");
  EXPECT_FALSE(exists(dest));
}

TEST_F(ArchiveTest, CorruptOrMissingArchivesFail) {
  make_archive(archive_path, {{.name = "big", .data = std::string(100000, 'x')}}, format::tar_gz);
  const std::string whole = read_file(archive_path);
  // Half of the compressed stream still begins like a valid gzip file, so the damage shows only
  // once the data is read.
  write_file(dir / "truncated.tar.gz", whole.substr(0, whole.size() / 2));
  write_file(dir / "garbage", std::string(4096, '\x5a'));
  for (const std::string &path : {dir / "truncated.tar.gz", dir / "garbage", dir / "missing"}) {
    EXPECT_EQ(kivo_decompress(dest.c_str(), path.c_str()), -1) << path;
    // Damage gives -1 and not the refusal code, so a caller can tell an unreadable archive from a
    // refused one.
    EXPECT_EQ(kivo_archive_scan(path.c_str()), -1) << path;
  }
  for (const std::string &path : {dir / "garbage", dir / "missing"}) {
    EXPECT_EQ(kivo_write_file_list(path.c_str(), (dir / "list").c_str()), -1) << path;
    EXPECT_EQ(read_file(dir / "list"), "") << path;
    EXPECT_FALSE(kivo_decompress_specify_file(path.c_str(), "big", dest.c_str(), true)) << path;
  }
}

// A link under the destination (left by an earlier package or another app) is followed only
// when it resolves inside the destination; links above the destination are followed as before.
TEST_F(ArchiveTest, LinksUnderTheDestinationMustResolveInsideIt) {
  const std::string outside = dir / "outside";
  ASSERT_TRUE(fs::create_directories(outside));
  ASSERT_TRUE(fs::create_directories(dest + "/real"));
  write_file(outside + "/keep", "keep");
  // Three links as an earlier installation might leave them: one leads out of the destination, one
  // stays within it, and one has no target.
  ASSERT_EQ(symlink(outside.c_str(), (dest + "/lnk").c_str()), 0);
  ASSERT_EQ(symlink("real", (dest + "/inner").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dest + "/dangling").c_str()), 0);
  struct refused {
    std::vector<spec> entries;
    std::string name;
  };
  // The second case aims at a file that exists and must keep its content. The third writes nothing
  // through the link but would make a hard link to a file reached through it, so the target's path
  // is judged like an entry's own.
  for (const refused &c : {refused{{{.name = "lnk/pwned", .data = "x"}}, "lnk/pwned"},
                           refused{{{.name = "lnk/keep", .data = "overwritten"}}, "lnk/keep"},
                           refused{{{.name = "h", .hardlink = "lnk/keep"}}, "h"},
                           refused{{{.name = "dangling/x", .data = "x"}}, "dangling/x"}}) {
    make_archive(archive_path, c.entries);
    std::string unsafe;
    EXPECT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str(), &unsafe), KIVO_ARCHIVE_UNSAFE)
        << c.name;
    EXPECT_EQ(unsafe, c.name);
  }
  EXPECT_FALSE(exists(outside + "/pwned"));
  EXPECT_EQ(read_file(outside + "/keep"), "keep");
  EXPECT_FALSE(exists(dest + "/h"));
  EXPECT_FALSE(exists(dir / "nowhere"));

  // Inside: followed, and the destination reached through a link above it works alike.
  make_archive(archive_path, {{.name = "inner/x", .data = "in"}});
  ASSERT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str()), 0);
  EXPECT_EQ(read_file(dest + "/real/x"), "in");
  // The destination itself is now reached through a link. That link lies above the destination and
  // so is not judged, and the file left by the previous extraction does not stand in the way.
  ASSERT_EQ(symlink(dest.c_str(), (dir / "via").c_str()), 0);
  ASSERT_EQ(kivo_decompress((dir / "via").c_str(), archive_path.c_str()), 0);
}

// The scan judges entries as extraction does and sums what extraction would write.
TEST_F(ArchiveTest, ScanSumsEntrySizesAndRefusesWhatExtractionRefuses) {
  make_archive(archive_path,
               {{.name = "d/"},
                {.name = "d/a", .data = std::string(1000, 'a')},
                {.name = "d/b", .data = std::string(24, 'b')},
                {.name = "d/l", .symlink = "a"}},
               format::tar_gz);
  uint64_t size = 0;
  EXPECT_EQ(kivo_archive_scan(archive_path.c_str(), &size), 0);
  EXPECT_EQ(size, 1024u);
  // Reset so that the next check sees the sum from the listing and not the one left by the scan;
  // both must give 1000 + 24 = 1024.
  size = 0;
  ASSERT_EQ(kivo_write_file_list(archive_path.c_str(), (dir / "list").c_str(), nullptr, &size), 0);
  EXPECT_EQ(size, 1024u);
  EXPECT_FALSE(exists(dest));

  make_archive(archive_path, {{.name = "ok", .data = "x"}, {.name = "bad\nname", .data = "y"}});
  std::string unsafe;
  EXPECT_EQ(kivo_archive_scan(archive_path.c_str(), &size, &unsafe), KIVO_ARCHIVE_UNSAFE);
  EXPECT_EQ(unsafe, "bad\nname");
  EXPECT_EQ(kivo_archive_scan((dir / "missing").c_str()), -1);
}

TEST_F(ArchiveTest, SetuidFilesAreInstalledAsPackagedAndNamed) {
  libkivo_log_init(0, 0, (dir / "log").c_str(), "test.log");
  make_archive(archive_path, {{.name = "su", .data = "x", .perm = 04755},
                              {.name = "sg", .data = "x", .perm = 02755}});
  ASSERT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str()), 0);
  // Called before the log is read, so that the lines are looked for only after the logger has been
  // told to record them.
  libkivo_log_record();
  const std::string log = read_file(dir / "log/test.log");
  // The log calls take no handle, so the logger is shared by the whole process. Null names keep
  // later tests from writing into this test's directory.
  libkivo_log_init(0, 6, nullptr, nullptr);
  // The mask keeps the permission bits together with setuid, setgid and sticky. Linux clears the
  // set-id bits of an executable file when its owner changes, so the mode has to be applied after
  // the owner.
  EXPECT_EQ(status(dest + "/su").st_mode & 07777, 04755u);
  EXPECT_EQ(status(dest + "/sg").st_mode & 07777, 02755u);
  EXPECT_THAT(log, ::testing::HasSubstr("installing setuid file " + dest + "/su"));
  EXPECT_THAT(log, ::testing::HasSubstr("installing setgid file " + dest + "/sg"));
}

// A full disk fails the extraction with the cause and the entry in the log: never a short file
// reported as written. A small tmpfs in a mount namespace of this test process is the disk.
TEST_F(ArchiveTest, AFullDiskFailsTheExtraction) {
  const std::string small = dir / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  // The chain stops at the first failure, so errno in the skip message belongs to the call that
  // failed. Private propagation keeps the mount out of the host's view. The namespace is entered
  // by the test process itself and stays in force for the tests after this one.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("kivo-test", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << strerror(errno);
  }
  libkivo_log_init(0, 0, (dir / "log").c_str(), "test.log");
  // 2 << 20 is 2 MiB against a disk of 1 MiB. The archive and the log lie outside the small disk,
  // so only the extraction runs out of room.
  make_archive(
      archive_path,
      {{.name = "big", .data = std::string(2 << 20, 'b')}, {.name = "after", .data = "after"}},
      format::tar_gz);
  const int result = kivo_decompress(small.c_str(), archive_path.c_str());
  libkivo_log_record();
  const std::string log = read_file(dir / "log/test.log");
  libkivo_log_init(0, 6, nullptr, nullptr);
  // A lazy unmount works even while something still uses the mount, and it comes before the
  // expectations so that the temporary directory can be removed whatever they find.
  umount2(small.c_str(), MNT_DETACH);
  EXPECT_EQ(result, -1);
  EXPECT_THAT(log, ::testing::HasSubstr("cannot write entry big"));
  EXPECT_THAT(log, ::testing::HasSubstr("No space left on device"));
}

// A write error the disk reports only when the files are made durable (every write was taken into
// the page cache) fails the extraction and names an entry the disk failed; so does one that hits
// the file list. The disk: an ext4 image of 64 MiB on a loop device whose backing file lies on a
// tmpfs of 16 MiB, in a mount namespace of this test process; 24 MiB of files fill the tmpfs
// during the sync. The other file system is a tmpfs, where every write is durable at once.
TEST_F(ArchiveTest, AWriteErrorAtTheSyncFailsTheExtractionNamingTheEntry) {
  const std::string disk = dir / "disk";
  const std::string mnt = disk + "/mnt";
  const std::string good = dir / "good";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(good.c_str(), 0755), 0);
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("kivo-test", disk.c_str(), "tmpfs", 0, "size=16m") != 0 ||
      mount("kivo-test", good.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << strerror(errno);
  }
  const std::string made = "truncate -s 64M " + disk + "/img && mkfs.ext4 -q -F -O ^has_journal " +
                           disk + "/img && mkdir " + mnt + " && mount -o loop " + disk + "/img " +
                           mnt + " 2>&1";
  if (std::system(made.c_str()) != 0) {
    umount2(good.c_str(), MNT_DETACH);
    umount2(disk.c_str(), MNT_DETACH);
    GTEST_SKIP() << "no loop device to mount an ext4 image on";
  }
  // The extraction of ARCHIVE under DEST with the file list LIST: its result and its log.
  auto extract = [&](const std::string &to, const std::string &archive, const std::string &list) {
    libkivo_log_init(0, 0, (dir / "log").c_str(), "test.log");
    testing::internal::CaptureStdout();
    const int result =
        kivo_decompress(to.c_str(), archive.c_str(), nullptr, {}, {.list_path = list.c_str()});
    testing::internal::GetCapturedStdout();
    libkivo_log_record();
    const std::string log = read_file(dir / "log/test.log");
    libkivo_log_init(0, 6, nullptr, nullptr);
    fs::remove(dir / "log/test.log");
    return std::pair{result, log};
  };
  std::vector<spec> entries = {{.name = "./"}};
  for (int i = 0; i < 24; ++i) {
    entries.push_back({.name = "./f" + std::to_string(i), .data = std::string(1 << 20, 'a' + i)});
  }
  make_archive(archive_path, entries);
  const std::string list = dir / "file_list.txt";
  const auto [files_result, files_log] = extract(mnt, archive_path, list);
  EXPECT_EQ(files_result, -1);
  EXPECT_THAT(files_log, ::testing::ContainsRegex("cannot sync entry ./f[0-9]+: "
                                                  "(Input/output error|No space left on device)"));
  EXPECT_THAT(files_log, ::testing::Not(::testing::HasSubstr("cannot write entry")))
      << "every write was taken: the error is the sync's";
  EXPECT_THAT(read_file(list), ::testing::HasSubstr("./f23\n")) << "the list names every entry";

  // The disk is full now: a file list there fails the extraction of files that are durable.
  const std::string small = dir / "small.tar";
  make_archive(small, {{.name = "./"}, {.name = "./g", .data = "g"}});
  const auto [list_result, list_log] = extract(good, small, mnt + "/file_list.txt");
  // A sync of the whole file system (the package store's, once a download is done) reports the
  // disk's error too; the healthy one syncs.
  {
    std::ofstream more(mnt + "/more", std::ios::binary);
    more << std::string(4 << 20, 'm');
  }
  errno = 0;
  EXPECT_EQ(kivo_file_system_sync(mnt), -1);
  EXPECT_TRUE(errno == EIO || errno == ENOSPC) << strerror(errno);
  EXPECT_EQ(kivo_file_system_sync(good), 0);
  umount2(mnt.c_str(), MNT_DETACH);
  umount2(disk.c_str(), MNT_DETACH);
  EXPECT_EQ(read_file(good + "/g"), "g");
  umount2(good.c_str(), MNT_DETACH);
  EXPECT_EQ(list_result, -1);
  EXPECT_THAT(list_log, ::testing::ContainsRegex("Failed to write the file list: "
                                                 "(Input/output error|No space left on device)"));
}

TEST_F(ArchiveTest, DamagedArchivesNameTheCauseInTheLog) {
  libkivo_log_init(0, 0, (dir / "log").c_str(), "test.log");
  make_archive(archive_path, {{.name = "big", .data = std::string(100000, 'x')}}, format::tar);
  const std::string whole = read_file(archive_path);
  // The archive is a plain tar, so the cut at 50000 bytes leaves the header whole and ends within
  // the 100000 bytes of data. That is why the log can name the entry.
  write_file(archive_path, whole.substr(0, 50000));
  EXPECT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str()), -1);
  libkivo_log_record();
  const std::string log = read_file(dir / "log/test.log");
  libkivo_log_init(0, 6, nullptr, nullptr);
  EXPECT_THAT(log, ::testing::HasSubstr("cannot read entry big of the archive: Truncated"));
}

// A compressed archive is decompressed once into a plain copy that lists and extracts as the
// original does; a plain archive is left alone; a cut or unreadable one leaves no copy.
TEST_F(ArchiveTest, CompressedArchiveIsDecompressedOnceToAPlainCopy) {
  const std::vector<spec> entries = {
      {.name = "./"}, {.name = "./bin/"}, {.name = "./bin/tool", .data = std::string(50000, 't')}};
  make_archive(archive_path, entries, format::tar_gz);
  const std::string plain = dir / "data.plain";
  // An older file in the place of the copy must be replaced, not appended to or taken as the
  // result.
  write_file(plain, "stale");
  // The result has three values: 1 when a copy was written, 0 when the archive was already plain,
  // and -1 on failure.
  ASSERT_EQ(kivo_archive_decompress_to(archive_path.c_str(), plain.c_str()), 1);
  // A tar header starts with the entry's name, so the first two bytes of the copy are the "./" of
  // the first entry. A gzip stream would start with its own magic bytes.
  EXPECT_EQ(read_file(plain).substr(0, 2), "./") << "the copy is the tar inside the compression";
  EXPECT_EQ(status(plain).st_mode & 0777, 0600u);
  ASSERT_EQ(kivo_write_file_list(plain.c_str(), (dir / "list").c_str()), 0);
  EXPECT_EQ(read_file(dir / "list"), "./\n./bin/\n./bin/tool\n");
  ASSERT_EQ(kivo_decompress(dest.c_str(), plain.c_str()), 0);
  EXPECT_EQ(read_file(dest + "/bin/tool"), std::string(50000, 't'));

  const std::string untouched = dir / "untouched";
  make_archive(dir / "plain.tar", entries);
  EXPECT_EQ(kivo_archive_decompress_to((dir / "plain.tar").c_str(), untouched.c_str()), 0);
  EXPECT_FALSE(exists(untouched)) << "a plain archive needs no copy";

  const std::string whole = read_file(archive_path);
  write_file(dir / "cut.tar.gz", whole.substr(0, whole.size() / 2));
  for (const std::string &bad : {dir / "cut.tar.gz", dir / "missing"}) {
    // Captured and dropped, to keep expected error messages out of the test's output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(kivo_archive_decompress_to(bad.c_str(), plain.c_str()), -1) << bad;
    testing::internal::GetCapturedStderr();
    // The copy from the successful run above still existed when the loop began, so a failed run
    // also has to remove what was there.
    EXPECT_FALSE(exists(plain)) << bad;
  }
  // A link planted where the copy goes is replaced, never followed.
  ASSERT_EQ(symlink((dir / "target").c_str(), plain.c_str()), 0);
  ASSERT_EQ(kivo_archive_decompress_to(archive_path.c_str(), plain.c_str()), 1);
  // Writing through the planted link would have created this target.
  EXPECT_FALSE(exists(dir / "target"));
  EXPECT_TRUE(S_ISREG(status(plain).st_mode));
}

// GNU ar writes member modes as it finds them (-U) or as 644 without file-type bits (-D, the
// deterministic mode Debian's binutils uses by default): both are files.
TEST_F(ArchiveTest, ArMembersWrittenByGnuArAreFiles) {
  write_file(dir / "debian-binary", "2.0\n");
  make_archive(dir / "data.tar.gz",
               {{.name = "./bin/", .perm = 0755}, {.name = "./bin/tool", .data = "t"}},
               format::tar_gz);
  for (const char *flags : {"-rcD", "-rcU"}) {
    const std::string ar = dir / (std::string("pkg") + flags + ".ipk");
    // The command changes into the directory first, so that the two members are given to ar by
    // their bare names.
    const std::string cmd =
        "cd " + dir.path() + " && ar " + flags + " " + ar + " debian-binary data.tar.gz 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    const std::string out = dir / (std::string("out") + flags);
    fs::create_directories(out);
    const auto data = kivo_decompress_specify_file(ar.c_str(), "data.tar", out.c_str(), false);
    ASSERT_TRUE(data) << flags;
    EXPECT_EQ(*data, out + "/data.tar.gz");
    // A byte-for-byte comparison, since the member is itself a compressed archive that must come
    // out of the outer one unaltered.
    EXPECT_EQ(read_file(*data), read_file(dir / "data.tar.gz")) << flags;
    std::vector<std::string> names;
    EXPECT_EQ(
        kivo_archive_read_all(data->c_str(),
                              [&](const char *name, bool directory) {
                                // The directory flag is folded into the name, so one comparison
                                // covers the names, their kinds and their order.
                                names.push_back(std::string(name) + (directory ? " dir" : ""));
                              }),
        0);
    EXPECT_EQ(names, (std::vector<std::string>{"./bin/ dir", "./bin/tool"})) << flags;
  }
}

// What can never be read says why, in the library's words; a whole archive reads to its end.
TEST_F(ArchiveTest, ReadAllGivesTheReasonAnArchiveCannotBeRead) {
  make_archive(archive_path, {{.name = "big", .data = std::string(100000, 'x')}}, format::tar_gz);
  const std::string whole = read_file(archive_path);
  write_file(dir / "truncated.tar.gz", whole.substr(0, whole.size() / 2));
  write_file(dir / "garbage", std::string(4096, '\x5a'));
  std::string reason;
  // An empty callback is allowed: the archive is read to its end and only the result counts.
  EXPECT_EQ(kivo_archive_read_all(archive_path.c_str(), {}, &reason), 0);
  for (const std::string &path : {dir / "truncated.tar.gz", dir / "garbage", dir / "missing"}) {
    // Cleared each time, so that a reason left by the previous path cannot pass for this one's.
    reason.clear();
    EXPECT_EQ(kivo_archive_read_all(path.c_str(), {}, &reason), -1) << path;
    EXPECT_FALSE(reason.empty()) << path;
  }
  EXPECT_EQ(kivo_archive_read_all((dir / "garbage").c_str(), {}, &reason), -1);
  EXPECT_THAT(reason, testing::HasSubstr("Unrecognized archive format"));
}

// The extraction writes the file list from the entries it extracts, each name before its entry:
// the list names everything written however the extraction ends, and nothing is extracted when
// the list cannot be opened.
TEST_F(ArchiveTest, ExtractionWritesTheFileListBeforeEachEntry) {
  const std::string list = dir / "file_list.txt";
  make_archive(archive_path, {{.name = "./"},
                              {.name = "./bin/"},
                              {.name = "./bin/tool", .data = "tool"},
                              {.name = "./lib/link", .symlink = "../bin/tool"}});
  write_file(list, "stale\nlines\n");
  for (const bool durable : {true, false}) {
    fs::remove_all(dest);
    testing::internal::CaptureStdout();
    LogCapture logged;
    ASSERT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str(), nullptr, {},
                              {.durable = durable, .list_path = list.c_str()}),
              0);
    // Each name goes to the log at DEBUG, nothing to standard output.
    EXPECT_EQ(logged.texts(), "./\n./bin/\n./bin/tool\n./lib/link\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_file(list), "./\n./bin/\n./bin/tool\n./lib/link\n") << durable;
    EXPECT_EQ(read_file(dest + "/bin/tool"), "tool") << durable;
  }

  // A list that cannot be written: nothing is extracted.
  fs::remove_all(dest);
  ASSERT_EQ(mkfifo((dir / "fifo_list").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "link_list").c_str()), 0);
  for (const std::string &bad : {dir / "fifo_list", dir / "link_list", dir / "no/such/list"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str(), nullptr, {},
                              {.list_path = bad.c_str()}),
              -1)
        << bad;
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(exists(dest)) << bad;
  }
  EXPECT_FALSE(exists(dir / "elsewhere"));

  // An unsafe entry ends the extraction: what came before it is written and listed, it is not.
  make_archive(
      archive_path,
      {{.name = "a", .data = "a"}, {.name = "../evil", .data = "e"}, {.name = "b", .data = "b"}});
  fs::remove_all(dest);
  std::string unsafe;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      kivo_decompress(dest.c_str(), archive_path.c_str(), &unsafe, {}, {.list_path = list.c_str()}),
      KIVO_ARCHIVE_UNSAFE);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(unsafe, "../evil");
  EXPECT_EQ(read_file(list), "a\n");
  EXPECT_EQ(read_file(dest + "/a"), "a");
  EXPECT_FALSE(exists(dest + "/b"));
  EXPECT_FALSE(exists(dir / "evil"));
}

// Files are synced in one batch once all are written: a file that a later entry of the same name
// replaced (by a link, by another file) is no failure, and every file is there when it returns.
TEST_F(ArchiveTest, TheBatchOfSyncsFollowsEntriesThatReplacedEarlierOnes) {
  std::vector<spec> entries;
  for (int i = 0; i < 300; ++i) {
    entries.push_back({.name = "d/f" + std::to_string(i), .data = std::string(5000, 'x')});
  }
  entries.push_back({.name = "d/f1", .symlink = "f2"});
  entries.push_back({.name = "d/f3", .data = "again"});
  make_archive(archive_path, entries);
  ASSERT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str()), 0);
  EXPECT_TRUE(fs::is_symlink(dest + "/d/f1"));
  EXPECT_EQ(read_file(dest + "/d/f3"), "again");
  EXPECT_EQ(read_file(dest + "/d/f299"), std::string(5000, 'x'));
}

// The debug counter of passes over an archive counts each function's opening of it once.
TEST_F(ArchiveTest, PassesOverAnArchiveAreCounted) {
  make_archive(archive_path, {{.name = "a", .data = "a"}}, format::tar_gz);
  const unsigned before = kivo_archive_reads(archive_path.c_str());
  ASSERT_EQ(kivo_archive_scan(archive_path.c_str()), 0);
  ASSERT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str()), 0);
  ASSERT_EQ(kivo_archive_decompress_to(archive_path.c_str(), (dir / "plain").c_str()), 1);
  EXPECT_EQ(kivo_archive_reads(archive_path.c_str()), before + 3);
  EXPECT_EQ(kivo_archive_reads((dir / "plain").c_str()), 0u);
  EXPECT_FALSE(exists(dir / "plain.part")) << "only a whole copy has the plain name";
  std::vector<std::string> seen;
  ASSERT_EQ(kivo_archive_scan((dir / "plain").c_str(), nullptr, nullptr,
                              [&seen](const char *name, bool directory) {
                                seen.push_back(std::string(name) + (directory ? " dir" : ""));
                              }),
            0);
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  EXPECT_EQ(kivo_archive_reads((dir / "plain").c_str()), 1u);
}

// A writer inside the destination swaps a directory for a link out of it and back, and plants
// links at entries' names, while a package is extracted over and over: whatever moment a swap
// hits, nothing outside is ever written.
TEST_F(ArchiveTest, LinksSwappedInDuringTheExtractionCarryNothingOut) {
  const std::string outside = dir / "outside";
  ASSERT_TRUE(fs::create_directories(outside + "/sub"));
  std::vector<spec> entries{{.name = "d/"}, {.name = "d/sub/"}};
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back({.name = "d/f" + n, .data = "new"});
    entries.push_back({.name = "d/sub/g" + n, .data = "new"});
    write_file(outside + "/f" + n, "old");
    write_file(outside + "/sub/g" + n, "old");
  }
  entries.push_back({.name = "d/s", .symlink = "f0"});
  entries.push_back({.name = "d/h", .hardlink = "d/f1"});
  entries.push_back({.name = "d/new/", .perm = 0700});
  make_archive(archive_path, entries);
  const auto before = tree_of(outside);
  ASSERT_TRUE(fs::create_directories(dest + "/d"));
  unsigned rounds = 0;
  unsigned whole = 0;
  LogCapture log;
  // Resolved by the kernel, then by the walk used where the kernel lacks openat2.
  for (const bool kernel : {true, false}) {
    kivo_beneath_use_openat2(kernel);
    LinkSwapper swapper(dest + "/d", outside, {"f3", "sub", "new"});
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
      whole +=
          kivo_decompress(dest.c_str(), archive_path.c_str(), nullptr, {}, {.durable = false}) == 0
              ? 1
              : 0;
      ++rounds;
    }
    EXPECT_GT(swapper.swaps(), 0u);
  }
  kivo_beneath_use_openat2(true);
  EXPECT_EQ(tree_of(outside), before);
  const std::string text = log.texts();
  EXPECT_THAT(text, ::testing::HasSubstr("leads through a link out of")) << rounds << " rounds";
  // Without the writer (and the links it planted) the same package is written whole.
  fs::remove_all(dest);
  EXPECT_EQ(kivo_decompress(dest.c_str(), archive_path.c_str()), 0);
  EXPECT_EQ(read_file(dest + "/d/sub/g29"), "new");
  RecordProperty("rounds", static_cast<int>(rounds));
  RecordProperty("whole", static_cast<int>(whole));
}

}  // namespace
}  // namespace kivo::test
