// The lock flag of list and registry operations as a guard.
#pragma once

#include <mutex>

/// A guard of M that holds it only when LOCK is true (false: the caller already holds M).
[[nodiscard]] inline std::unique_lock<std::mutex> kivo_lock_if(std::mutex &m, bool lock) {
  return lock ? std::unique_lock(m) : std::unique_lock(m, std::defer_lock);
}
