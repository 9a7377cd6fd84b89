// The instance lock as seen from a second process: held, refused with the holder's pid, released
// with the holder's end.
#include "kivo_instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace {

using kivo::test::TempDir;

// Forks a child that tries to take the lock on DIR: its exit status is 20 when it was refused
// and told that HOLDER holds it, else 10 + the result.
int take_in_child(const std::string &dir, pid_t holder) {
  const pid_t pid = fork();
  if (pid == 0) {
    pid_t seen = 0;
    const int r = kivo_instance_lock_take(dir, seen);
    _exit(r == 1 && seen == holder ? 20 : 10 + r);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, OneHolderPerDirectory) {
  TempDir dir;
  const std::string conf = dir / "etc/kivo/kivo_updater";
  EXPECT_FALSE(kivo_instance_lock_holder(conf)) << "no lock file, no holder";
  EXPECT_FALSE(kivo::test::exists(conf)) << "looking creates nothing";

  // A child takes it and holds it until it ends.
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t child = fork();
  if (child == 0) {
    pid_t seen = 0;
    char c = static_cast<char>('0' + kivo_instance_lock_take(conf, seen));
    (void)!write(from_child[1], &c, 1);
    (void)!read(to_child[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(from_child[0], &c, 1), 1);
  EXPECT_EQ(c, '0') << "taken";
  EXPECT_EQ(kivo_instance_lock_holder(conf), child);
  EXPECT_EQ(kivo::test::read_file(conf + "/kivo_updater.lock"), std::to_string(child) + "\n");
  EXPECT_EQ(take_in_child(conf, child), 20) << "a second taker is refused and told the holder";

  // The holder's end releases it.
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(kivo_instance_lock_holder(conf));
  EXPECT_EQ(take_in_child(conf, 0), 10) << "free again";
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
    close(fd);
  }
}

}  // namespace
