// The dialer's supervisor: the program's entry, keeping one worker process running.
#pragma once

namespace kivo::multiple {

/// Opens "debug.log", checks for root and parses the options once, then starts worker processes
/// forever, each after the previous one ended. Returns only the program's exit status when it
/// must end (usage text, "100", not root, fork failure).
[[nodiscard]] int dialer_supervisor(int argc, char **argv);

}  // namespace kivo::multiple
