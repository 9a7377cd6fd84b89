/*
 * Runs a shell script under unshare in new mount, network and PID namespaces and returns its
 * status and output. run_in_namespace writes the preamble and the script to one file in the work
 * directory, spawn starts it with its output going to another file, and wait_bounded enforces the
 * deadline. namespace_unavailable tries the same steps with a tiny command, so callers should ask
 * it first and skip if it gives a reason.
 */
#include "namespace_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "test_support.h"

extern char **environ;

namespace kivo::multiple::test {

namespace {

// Exit status 97 marks a failed setup, apart from a script's own failures. If /etc/ppp is missing,
// an overlay goes over /etc first, so that mkdir does not touch the host. The host's rt_tables is
// saved before the tmpfs hides it. wait_for polls ten times a second.
constexpr const char *kPreamble = R"SH(
W="$1"
cd "$W" || exit 97
mkdir -p "$W/.etc" && mount -t tmpfs tmpfs "$W/.etc" || exit 97
if [ ! -d /etc/ppp ] && mkdir "$W/.etc/up" "$W/.etc/work" &&
   mount -t overlay overlay -o "lowerdir=/etc,upperdir=$W/.etc/up,workdir=$W/.etc/work" /etc; then
  mkdir /etc/ppp
fi
cp /etc/iproute2/rt_tables "$W/.etc/rt_tables.host" 2>/dev/null
mount -t tmpfs tmpfs /etc/iproute2 && mountpoint -q /etc/iproute2 || exit 97
cp "$W/.etc/rt_tables.host" /etc/iproute2/rt_tables 2>/dev/null
if [ -d /etc/ppp ]; then
  mount -t tmpfs tmpfs /etc/ppp && mountpoint -q /etc/ppp || exit 97
fi
ip link set lo up
wait_for() {
  n=0
  while ! grep -q -- "$2" "$1" 2>/dev/null; do
    n=$((n + 1))
    [ "$n" -gt $(($3 * 10)) ] && { echo "timed out waiting for '$2' in $1"; return 1; }
    sleep 0.1
  done
}
)SH";

/// Starts argv with standard output and standard error into out_path; pid or -1.
pid_t spawn(const std::vector<std::string> &args, const std::string &out_path) {
  std::vector<char *> argv;
  for (const std::string &a : args) {
    // The pointers refer to the strings in args, which outlive the call.
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so standard output must already be open here.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

/// Waits for pid until the deadline; kills it when the deadline passes.
namespace_result wait_bounded(pid_t pid, int timeout_s) {
  namespace_result res;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A result of 0 means still running, and an interrupted call is retried.
    if (r == pid || (r < 0 && errno != EINTR)) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      res.timed_out = true;
      // With --kill-child the death of unshare also kills the script's shell, which is PID 1 of
      // the namespace, and the kernel then ends the rest. The blocking wait reaps unshare.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A process ended by a signal gives -1, as after a timeout.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace

std::optional<std::string> namespace_unavailable() {
  if (geteuid() != 0) {
    return "needs root to make network and mount namespaces";
  }
  kivo::test::TempDir dir;
  const pid_t pid = spawn({"unshare", "-m", "-n", "-p", "-f", "--kill-child", "--mount-proc", "sh",
                           "-c", "ip link set lo up && mount -t tmpfs tmpfs /etc/iproute2"},
                          dir / "probe.out");
  if (pid < 0) {
    return "cannot start unshare";
  }
  const namespace_result res = wait_bounded(pid, 30);
  if (res.status != 0) {
    return "this machine cannot make namespaces with tmpfs mounts: " +
           kivo::test::read_file(dir / "probe.out");
  }
  return std::nullopt;
}

namespace_result run_in_namespace(const std::string &workdir, const std::string &script,
                                  int timeout_s) {
  const std::string script_path = workdir + "/.ns_script.sh";
  const std::string out_path = workdir + "/.ns_output";
  kivo::test::write_file(script_path, std::string(kPreamble) + script);
  const pid_t pid = spawn({"unshare", "-m", "-n", "-p", "-f", "--kill-child", "--mount-proc",
                           "/bin/sh", script_path, workdir},
                          out_path);
  namespace_result res;
  if (pid >= 0) {
    res = wait_bounded(pid, timeout_s);
  }
  // Read after a timeout too, so that partial output is available for the failure message.
  res.output = kivo::test::read_file(out_path);
  return res;
}

}  // namespace kivo::multiple::test
