// Process-wide signal dispositions of the daemon.
#pragma once

/// Ignores SIGPIPE and SIGABRT for the whole process (a closed socket or a failing library must
/// not end the daemon), and SIGUSR1 and SIGUSR2 (a stray signal from a control script must not
/// either). Call first in start-up, before any thread exists.
void kivo_set_signals();

/// Has SIGINT and SIGTERM, on top of the handlers installed for them now (the event loop's), ask
/// running steps and exchanges to stop at once (kivo_task_request_stop_from_signal): the loop
/// thread may be inside an exchange, and sees the signal only when that has ended. Call after the
/// loop's signal watchers are started; the chain ends when the loop resets the handlers.
void kivo_signal_chain_stop();
