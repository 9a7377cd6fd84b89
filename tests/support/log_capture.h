// The log's console mirror captured for a test: what the utility layer and the daemon's modules
// report, at every level, without a log file. For test programs that link libkivo.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "libkivo_log.h"

namespace kivo::test {

/// Turns the console mirror on and captures standard error until texts() is called; the console
/// is off again on destruction.
class LogCapture {
 public:
  LogCapture() {
    libkivo_log_init(1, 6, nullptr, nullptr);
    testing::internal::CaptureStderr();
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  ~LogCapture() {
    if (!taken_) {
      testing::internal::GetCapturedStderr();
    }
    libkivo_log_init(0, 6, nullptr, nullptr);
  }
  /// Ends the capture: the texts logged since the start, each console line without its coloured
  /// prefix (time, function, line and level). Once only.
  std::string texts() {
    taken_ = true;
    std::string err = testing::internal::GetCapturedStderr();
    static const std::string kStart = "\033[01;32m ";
    static const std::string kEnd = "\033[0m";
    for (size_t at = err.find(kStart); at != std::string::npos; at = err.find(kStart, at)) {
      const size_t end = err.find(kEnd, at);
      if (end == std::string::npos) {
        break;
      }
      err.erase(at, end + kEnd.size() - at);
    }
    return err;
  }

 private:
  bool taken_ = false;
};

}  // namespace kivo::test
