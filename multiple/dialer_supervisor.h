// The dialer's supervisor: the program's entry, keeping one worker process running.
#pragma once

namespace kivo::multiple {

/// Checks for root and parses the options once, opens "debug.log", then starts worker processes,
/// each after the previous one ended, until SIGTERM or SIGINT: that signal is passed on to the
/// worker and, once the worker has ended, 0 is returned. A worker ends with its supervisor (it
/// gets SIGTERM when the supervisor dies). Also returns the program's exit status when it must end
/// otherwise (usage text, "100", not root, fork failure).
[[nodiscard]] int dialer_supervisor(int argc, char **argv);

}  // namespace kivo::multiple
