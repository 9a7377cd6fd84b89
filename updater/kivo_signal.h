// Process-wide signal dispositions of the daemon.
#pragma once

/// Ignores SIGPIPE and SIGABRT for the whole process (a closed socket or a failing library must
/// not end the daemon). Call first in start-up, before any thread exists.
void kivo_set_signals();
