// The dialer's worker: discovers the PPP links, then cycles through scan, routing and at most one
// link restart per cycle. Single-threaded; one worker process at a time.
#pragma once

#include "dialer_state.h"
#include "dialer_system.h"

namespace kivo::multiple {

/// What the command line chose.
struct dialer_options {
  bool debug = false;  ///< standard output and standard error stay attached
  track_config track;  ///< link tracking (--track and its settings), off by default
};

/// Hold-off between two restarts of one link's pppd, in milliseconds.
inline constexpr uint64_t kRestartHoldOffMs = 600000;

/// Parses the command line. Returns 0 to go on; 1 when it printed the usage text or "100", after
/// which the program ends with status 0.
[[nodiscard]] int dialer_parse_options(int argc, char **argv, dialer_options &opts);

/// Fills info.g_ok_array_info from three passes over units 0 to 127.
void dialer_discover(dialer_system &sys, dialer_worker_info &info);

/// Scans units 0 to 127 into info.g_scan_array_info (later cycles).
void dialer_scan(dialer_system &sys, dialer_worker_info &info);

/// Restarts the pppd of the first known link (unit 1 or above) that lost its addresses, or that
/// tracking has found down for long, and is not held off; at most one per call.
void dialer_restart_check(dialer_system &sys, dialer_worker_info &info);

/// One whole cycle including its closing pause. Returns -1 when the worker must end (the
/// table-name file could not be created), 0 otherwise.
[[nodiscard]] int dialer_cycle(dialer_system &sys, dialer_worker_info &info);

/// One worker process's life after the options were parsed; returns only with the status the
/// process must exit with.
[[nodiscard]] int dialer_worker(const dialer_options &opts);

}  // namespace kivo::multiple
