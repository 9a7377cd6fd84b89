#include "libkivo_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "child_process.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

using kivo::test::TempDir;

// A stand-in systemctl first on PATH records its arguments; the restart runs in the background,
// so the test waits for the record. The stand-in fails, so the command goes no further.
TEST(ServiceTest, RestartRunsTheCommandThroughTheShell) {
  TempDir dir;
  const std::string marker = dir / "marker";
  kivo::test::write_file(dir / "systemctl", "#!/bin/sh\necho \"$@\" > " + marker + ".tmp\nmv " +
                                                marker + ".tmp " + marker + "\nexit 1\n");
  ASSERT_EQ(chmod((dir / "systemctl").c_str(), 0755), 0);
  const char *old_path = getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "/usr/bin:/bin";
  ASSERT_EQ(setenv("PATH", (dir.path() + ":" + saved).c_str(), 1), 0);
  kivo::test::LogCapture logged;
  libkivo_service_restart("/");
  const std::string printed = logged.texts();
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(printed,
            "service restart command: systemctl restart tarnis.service && echo 1 > "
            "/proc/sys/vm/drop_caches &\n");
  EXPECT_TRUE(
      kivo::test::wait_for_text(marker, "restart tarnis.service\n", std::chrono::seconds(10)));
}

}  // namespace
