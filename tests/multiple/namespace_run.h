// Runs shell scripts as root inside namespaces the test makes and throws away: a private mount
// namespace with tmpfs over /etc/iproute2 and /etc/ppp, a network namespace holding only
// loopback, and a PID namespace with its own /proc. Everything started there dies with it.
#pragma once

#include <optional>
#include <string>

namespace kivo::multiple::test {

struct namespace_result {
  int status = -1;         ///< exit status of the script, -1 when it did not exit normally
  bool timed_out = false;  ///< the deadline passed and the namespace was killed
  std::string output;      ///< standard output and standard error of the script
};

/// Why this machine cannot make the namespaces (not root, no unshare, ...), or none.
std::optional<std::string> namespace_unavailable();

/// Runs script under /bin/sh in fresh namespaces with $1 set to workdir (the working directory,
/// a directory of the host that the script and the test share). Before the script, a preamble
/// puts tmpfs copies over /etc/iproute2 and /etc/ppp (failing the run when it cannot), brings up
/// loopback and defines wait_for FILE TEXT SECONDS. Kills the namespace after timeout_s seconds.
namespace_result run_in_namespace(const std::string &workdir, const std::string &script,
                                  int timeout_s);

}  // namespace kivo::multiple::test
