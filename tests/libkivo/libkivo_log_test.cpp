#include "libkivo_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "test_support.h"

namespace {

using kivo::test::read_file;
using kivo::test::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Shared by the whole program and not set back between tests, so a test may count only on
// differences.
time_t fake_now = 1'800'000'000;
time_t fake_clock() { return fake_now; }

// Gives -1 for a missing file, which sets it apart from an empty one.
off_t file_size(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is replaced before init, so a time read during init is already the fake one.
    libkivo_log_set_clock(fake_clock);
    init(0, 1);
  }
  void TearDown() override {
    libkivo_log_init(0, 6, nullptr, nullptr);
    libkivo_log_set_clock(nullptr);
  }
  void init(int console, int threshold) {
    // Nothing in the fixture creates sub/dir, so the tests also rely on the logger to make missing
    // directories.
    libkivo_log_init(console, threshold, (dir / "sub/dir").c_str(), "kivo_updater.log");
  }
  std::string log_path() const { return dir / "sub/dir/kivo_updater.log"; }

  TempDir dir;
};

TEST_F(LogTest, LineFormatAndDaemonThreshold) {
  KLOG_DEBUG("not shown %d", 1);
  KLOG_INFO("Event loop start!");
  KLOG_WARN("warn %s", "w");
  KLOG_ERROR("ends with newline\n");
  EXPECT_EQ(file_size(log_path()), -1) << "nothing may be written before a flush";
  libkivo_log_record();
  std::string text = read_file(log_path());
  EXPECT_THAT(text, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} TestBody "
                                 "[0-9]+ INFO\\[1\\]: Event loop start!\n"
                                 ".* TestBody [0-9]+ WARN\\[3\\]: warn w\n"
                                 ".* TestBody [0-9]+ ERROR\\[4\\]: ends with newline\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("not shown")));
}

// In a lambda, __func__ is "operator()": its lines name the enclosing function passed to them.
TEST_F(LogTest, LambdaLinesNameTheEnclosingFunction) {
  const char *const caller = __func__;
  const auto fail = [caller] {
    errno = ENOENT;
    KLOG_AT(caller, KIVO_LOG_ERROR, "in a lambda %d", 1);
    KLOG_ERRNO_AT(caller, KIVO_LOG_WARN, "open");
  };
  fail();
  libkivo_log_record();
  EXPECT_THAT(read_file(log_path()),
              MatchesRegex(".* TestBody [0-9]+ ERROR\\[4\\]: in a lambda 1\n"
                           ".* TestBody [0-9]+ WARN\\[3\\]: open: No such file or directory\n"));
}

// A peer's text cannot start a line of its own or drive a terminal, and only its start is shown.
TEST(LogPeerText, ControlsAreEscapedAndLongTextIsCut) {
  // The limit applies to the escaped text, while the note counts input bytes. With a limit of
  // 4096, 4095 letters plus a two-character escape would need 4097, so the escape is dropped whole
  // and 4096 is reported.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"tasks\":null}", "{\"tasks\":null}"},
      {"oops\n2026-01-01 00:00:00 main 1 ERROR[4]: fake",
       "oops\\n2026-01-01 00:00:00 main 1 ERROR[4]: fake"},
      {"a\r\tb\x1b[31mc\x7f", "a\\r\\tb\\x1b[31mc\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"utf-8 \xc3\xa9 and \\n as text", "utf-8 \xc3\xa9 and \\n as text"},
      {std::string(LIBKIVO_LOG_PEER_TEXT_MAX, 'x'), std::string(LIBKIVO_LOG_PEER_TEXT_MAX, 'x')},
      {std::string(LIBKIVO_LOG_PEER_TEXT_MAX + 1, 'x'),
       std::string(LIBKIVO_LOG_PEER_TEXT_MAX, 'x') + "... (cut, 4097 bytes in all)"},
      // An escape is not split at the cut.
      {std::string(LIBKIVO_LOG_PEER_TEXT_MAX - 1, 'x') + "\n",
       std::string(LIBKIVO_LOG_PEER_TEXT_MAX - 1, 'x') + "... (cut, 4096 bytes in all)"},
  };
  for (const auto &[in, out] : cases) {
    EXPECT_EQ(libkivo_log_peer_text(in), out) << in.substr(0, 60);
  }
  const std::string big(10 * 1024 * 1024, '\n');
  // Each newline takes two characters once escaped, so 2048 of them fill the limit.
  const std::string shown = libkivo_log_peer_text(big);
  std::string escaped;
  for (size_t i = 0; i < LIBKIVO_LOG_PEER_TEXT_MAX / 2; ++i) {
    escaped += "\\n";
  }
  EXPECT_EQ(shown, escaped + "... (cut, 10485760 bytes in all)");
}

TEST_F(LogTest, DebugModeMirrorsToConsoleAndFilesErrorsOnly) {
  init(1, 6);
  ::testing::internal::CaptureStderr();
  KLOG_INFO("info line");
  KLOG_ERROR("error line");
  std::string console = ::testing::internal::GetCapturedStderr();
  libkivo_log_record();
  EXPECT_THAT(console, HasSubstr("\033[01;32m "));
  EXPECT_THAT(console,
              MatchesRegex("\033\\[01;32m .* TestBody [0-9]+ INFO\\[1\\]: \033\\[0minfo line\n"
                           "\033\\[01;32m .* ERROR\\[4\\]: \033\\[0merror line\n"));
  std::string text = read_file(log_path());
  EXPECT_THAT(text, HasSubstr("ERROR[4]: error line"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("info line")));
}

TEST_F(LogTest, NegativeThresholdIsTakenAsErrorOnly) {
  init(0, -1);
  KLOG_INFO("info");
  KLOG_ERROR("error");
  libkivo_log_record();
  EXPECT_THAT(read_file(log_path()), ::testing::Not(HasSubstr("info")));
  EXPECT_THAT(read_file(log_path()), HasSubstr("error"));
}

// The age is checked with the new line already added: at 31 seconds the third line goes out
// together with the two before it. That write starts a new interval, so the fourth stays in the
// buffer.
TEST_F(LogTest, FlushesWhenMoreThanThirtySecondsPassed) {
  KLOG_INFO("first");
  fake_now += 30;
  KLOG_INFO("second");
  EXPECT_EQ(file_size(log_path()), -1) << "30 seconds are not more than 30";
  fake_now += 1;
  KLOG_INFO("third");
  std::string text = read_file(log_path());
  EXPECT_THAT(text, HasSubstr("first"));
  EXPECT_THAT(text, HasSubstr("third"));
  KLOG_INFO("fourth");
  EXPECT_THAT(read_file(log_path()), ::testing::Not(HasSubstr("fourth")));
  libkivo_log_record();
  EXPECT_THAT(read_file(log_path()), HasSubstr("fourth"));
}

TEST_F(LogTest, BurstIsWrittenInBatchesJustOver61440Bytes) {
  const std::string word(100, 'x');
  off_t last = 0;
  int writes = 0;
  for (int i = 0; i < 3000; ++i) {
    KLOG_INFO("%s", word.c_str());
    off_t size = file_size(log_path());
    if (size > last) {
      ++writes;
      EXPECT_GT(size - last, LIBKIVO_LOG_FLUSH_FILL);
      EXPECT_LT(size - last, LIBKIVO_LOG_FLUSH_FILL + 200);
      last = size;
    }
  }
  // A batch passes the mark by less than 200 bytes, and over these few batches the surplus does
  // not add up to another one, so the rounded-down division gives the number of writes.
  EXPECT_EQ(writes, static_cast<int>(last / (LIBKIVO_LOG_FLUSH_FILL + 1)));
  EXPECT_GE(writes, 4);
}

TEST_F(LogTest, OverlongLineIsCutAndFlushedAtOnce) {
  const std::string huge(200000, 'y');
  KLOG_INFO("small");
  KLOG_INFO("%s", huge.c_str());
  off_t size = file_size(log_path());
  // The short line and the cut one are written together and fill the buffer but for one byte.
  EXPECT_EQ(size, LIBKIVO_LOG_BUFFER_SIZE - 1);
  KLOG_INFO("after");
  libkivo_log_record();
  std::string text = read_file(log_path());
  EXPECT_THAT(text.substr(static_cast<size_t>(size)), MatchesRegex(".* INFO\\[1\\]: after\n"));
}

TEST_F(LogTest, RotatesPastFiveHundredMegabytesWithoutAShell) {
  // A directory name with blanks and shell characters must stay a plain name.
  TempDir odd;
  std::string odd_dir = odd / "a b;touch pwned$(id)";
  libkivo_log_init(0, 1, odd_dir.c_str(), "kivo_updater.log");
  std::string path = odd_dir + "/kivo_updater.log";
  ASSERT_EQ(truncate(path.c_str(), 0), -1);  // not there yet
  {
    kivo::test::write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), 600LL << 20), 0);  // sparse
  }
  kivo::test::write_file(path + ".1", "older");
  // The file is already past the limit, so after batch one is appended the whole is moved over the
  // old .1 file, and the log itself is missing until the next write.
  KLOG_INFO("batch one");
  libkivo_log_record();
  EXPECT_FALSE(kivo::test::exists(path));
  EXPECT_GT(file_size(path + ".1"), 600LL << 20);
  KLOG_INFO("batch two");
  libkivo_log_record();
  EXPECT_THAT(read_file(path), MatchesRegex(".* INFO\\[1\\]: batch two\n"));
  EXPECT_FALSE(kivo::test::exists("pwned"));
  EXPECT_FALSE(kivo::test::exists(odd / "pwned"));
}

TEST_F(LogTest, UnwritableDirectoryLosesFileOutputSilently) {
  // A regular file stands where a directory is needed, so the path below it cannot be made, even
  // by root.
  std::string blocker = dir / "file";
  kivo::test::write_file(blocker, "x");
  libkivo_log_init(1, 1, (blocker + "/inside").c_str(), "kivo_updater.log");
  ::testing::internal::CaptureStderr();
  KLOG_INFO("still on console");
  libkivo_log_record();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("still on console"));
  EXPECT_EQ(read_file(blocker), "x");
}

// A caller reads errno after its log line: neither the line, nor a flush whose writes fail, nor the
// console may leave an errno of their own.
TEST_F(LogTest, KeepsErrnoThroughLinesAndFailedFlushes) {
  std::string blocker = dir / "file";
  kivo::test::write_file(blocker, "x");
  for (const std::string &where : {dir / "ok", blocker + "/inside"}) {
    SCOPED_TRACE(where);
    libkivo_log_init(1, 1, where.c_str(), "kivo_updater.log");
    ::testing::internal::CaptureStderr();
    errno = EDOM;
    KLOG_ERROR("%s", std::string(70000, 'x').c_str());  // past the fill: flushed at once
    EXPECT_EQ(errno, EDOM);
    KLOG_ERRNO(KIVO_LOG_ERROR, "open");
    EXPECT_EQ(errno, EDOM);
    libkivo_log_record();
    EXPECT_EQ(errno, EDOM);
    ::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
