// Private /tmp for child processes: tests of programs that use fixed names under /tmp (such as the
// daemon's command socket) run each child in a mount namespace of its own, so that they neither
// see nor disturb each other or the host.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kivo::test {

/// Made in the test, entered by a child between fork and exec: a private mount namespace whose /tmp
/// is a fresh tmpfs (mode 1777), with KEEP (a directory, e.g. a TempDir under /tmp) bound back at
/// its own path so that the test and the child share it. The source and build trees are bound back
/// too when they lie under /tmp (a checkout there), so the programs and tools stay reachable.
/// Directories outside /tmp need no binding.
class PrivateTmp {
 public:
  explicit PrivateTmp(const std::string &keep);
  /// For ChildProcess's pre_exec: raw system calls only. 0, or -1 when a step fails.
  [[nodiscard]] int enter() const;
  /// Whether mount namespaces and tmpfs mounts work here (tried in a throwaway child).
  [[nodiscard]] static bool available();

 private:
  std::vector<std::string> keep_;       // directories under /tmp to bind back, none inside another
  std::vector<std::string> made_dirs_;  // those and their parents under /tmp, outermost first
};

/// Made in the test, entered by a child between fork and exec: joins the mount namespace of the
/// process PID (e.g. a daemon started with PrivateTmp) and, with AS_NOBODY, then drops to user
/// and group 65534 with no supplementary groups.
class JoinNamespace {
 public:
  JoinNamespace(pid_t pid, bool as_nobody);
  /// For ChildProcess's pre_exec: raw system calls only. 0 or -1.
  [[nodiscard]] int enter() const;

 private:
  std::string ns_path_;
  bool as_nobody_;
};

/// A small file system for tests of full disks: a tmpfs of SIZE (as mount's "size=" option, say
/// "1m") mounted at the directory PATH, in a mount namespace of the calling thread's own (made
/// private at the first use), so that children started from this thread (with or without a
/// PrivateTmp that binds a directory above PATH back) share it and the host never sees it.
/// Unmounted on destruction. Needs root; check mounted().
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string &path, const std::string &size);
  SmallTmpfs(const SmallTmpfs &) = delete;
  SmallTmpfs &operator=(const SmallTmpfs &) = delete;
  ~SmallTmpfs();
  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

/// "/proc/PID/root" followed by PATH: PATH as the process PID sees it in its mount namespace.
std::string inside(pid_t pid, const std::string &path);

}  // namespace kivo::test
