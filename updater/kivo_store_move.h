// The package store's move to a larger disk: when the store's file system runs short, its tree is
// copied to the first storage directory of the monitor's configuration with room, made durable,
// checked against the original, recorded as the store, and only then is the old store removed.
#pragma once

#include <cstdint>
#include <string>

/// Least room a store's file system should have (1000 MiB); below it the store moves.
inline constexpr uint64_t KIVO_STORE_MIN_SPACE = 1048576000ULL;

/// Moves the package store (kivo_option_info's package_path) when its file system has less than
/// KIVO_STORE_MIN_SPACE available, 0 included, to "kivo_updater/packages" under the first storage
/// directory of the monitor's configuration that has at least that much: every file and directory
/// of the copy is synced, the copy is compared with the store (names, kinds, modes, owners,
/// contents), the package path file is rewritten (kivo_set_package_path) and the old store is
/// removed last. Any failure leaves the store where it was (ERROR "copy OLD to NEW failed: WHY")
/// and removes the partial copy. The store may hold only regular files and directories. Logged at
/// INFO. Main thread, after the log has started and before any thread uses the store.
void kivo_store_move();
