// Process-wide signal dispositions of the daemon.
#pragma once

/// Ignores SIGPIPE and SIGABRT for the whole process (a closed socket or a failing library must
/// not end the daemon), and SIGUSR1 and SIGUSR2 (a stray signal from a control script must not
/// either). Call first in start-up, before any thread exists.
void kivo_set_signals();
