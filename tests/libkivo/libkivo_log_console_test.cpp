/*
 * Runs four threads that log 3000 messages each to the console, then reads the captured stderr
 * line by line to show that each message came out as one whole line.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libkivo_log.h"

namespace {

TEST(LogConsole, LinesOfSeveralThreadsDoNotInterleave) {
  libkivo_log_init(1, 6, nullptr, nullptr);
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 3000; ++i) {
        KLOG_INFO("thread %d message %d", t, i);
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  std::string err = testing::internal::GetCapturedStderr();
  libkivo_log_init(0, 6, nullptr, nullptr);
  std::istringstream in(err);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // A line broken up by another thread would lose its colour prefix at the start.
    ASSERT_EQ(line.rfind("\033[01;32m ", 0), 0u) << line;
    ASSERT_NE(line.find("INFO[1]: \033[0mthread "), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 12000);
}

}  // namespace
