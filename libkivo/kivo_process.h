// Starting programs: the only module that creates processes. A program runs in its own session
// with standard input from /dev/null, standard output and error shared with us (or read by us)
// and no other descriptor of ours; the caller waits for it with an optional time limit and
// cancellation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

/// How a run ended.
struct kivo_process_result {
  enum class outcome { exited, signaled, timed_out, cancelled, not_started, lost };
  outcome how = outcome::not_started;
  /// exited: the exit status; signaled: the signal number; not_started: the errno of the start;
  /// timed_out and cancelled: the signal that ended the program, or its exit status when it left
  /// on its own after SIGTERM; lost (the child's status could not be collected: something else
  /// reaped it, or SIGCHLD is ignored): ECHILD.
  int value = 0;
  /// With an output tail asked for: the last bytes the program wrote on its standard output and
  /// standard error, interleaved as written.
  std::string output;
};

/// Runs ARGV[0] (a path, not searched on PATH) with ARGV and exactly ENV (nullopt: inherit the
/// caller's environment) in a new session (own process group), standard input from /dev/null,
/// standard output and error inherited, no other descriptor of the caller, every signal at its
/// default and none blocked. TIMEOUT_SECONDS 0 is no limit; past it the group gets SIGTERM, and
/// SIGKILL KILL_GRACE_SECONDS later when anything of it is left, outcome timed_out. CANCELLED
/// (may be empty) is polled at least every 100 ms; when true the group is ended the same way,
/// outcome cancelled. Waits for the child in every case; members of the group that outlive a
/// normal exit of the child are left running. OUTPUT_TAIL not 0: standard output and error go to
/// one pipe that is read while the child runs (it never blocks on a full pipe), and the last
/// OUTPUT_TAIL bytes land in the result's output; what the group writes after the child ended and
/// the pipe ran dry is not waited for. Thread-safe.
kivo_process_result kivo_process_run(const std::vector<std::string> &argv,
                                     const std::optional<std::vector<std::string>> &env,
                                     unsigned timeout_seconds,
                                     const std::function<bool()> &cancelled = {},
                                     unsigned kill_grace_seconds = 10, size_t output_tail = 0);
