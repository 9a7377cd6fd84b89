#include "kivo_archive_api.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "kivo_handle.h"
#include "libkivo_log.h"

namespace {

using library_handle = kivo::c_handle<void, dlclose>;

struct loaded_library {
  library_handle handle;
  kivo_archive_api api;
  std::string error;  // empty when every function was found
};

// Resolves NAME in LIBRARY into SLOT; false (ERROR set) when it is missing.
template <class Function>
bool resolve(void *library, const char *name, Function &slot, std::string &error) {
  dlerror();
  void *symbol = dlsym(library, name);
  if (symbol == nullptr) {
    const char *why = dlerror();
    error = why != nullptr ? why : std::string(name) + " not found";
    return false;
  }
  slot = reinterpret_cast<Function>(symbol);
  return true;
}

loaded_library load() {
  loaded_library loaded;
  // RTLD_NODELETE: a library that created threads or handlers must never be unmapped under them.
  loaded.handle.reset(dlopen(KIVO_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!loaded.handle) {
    const char *why = dlerror();
    loaded.error = why != nullptr ? why : "dlopen failed";
    return loaded;
  }
  void *library = loaded.handle.get();
  kivo_archive_api &api = loaded.api;
  std::string &error = loaded.error;
#define KIVO_ARCHIVE_RESOLVE(name)                 \
  if (!resolve(library, #name, api.name, error)) { \
    return loaded;                                 \
  }
  KIVO_ARCHIVE_FUNCTIONS(KIVO_ARCHIVE_RESOLVE)
#undef KIVO_ARCHIVE_RESOLVE
  return loaded;
}

// The library once loaded (it then stays for the life of the process); until then every call tries
// again, so a library that comes back (a package repaired) serves the next attempt of a step.
std::mutex load_mutex;                 // guards the loading and kept
std::unique_ptr<loaded_library> kept;  // set once, never reset
std::atomic<const loaded_library *> ready{nullptr};

// The loaded library, or none with ERROR set to the loader's text.
const loaded_library *library(std::string &error) {
  if (const loaded_library *l = ready.load(std::memory_order_acquire)) {
    return l;
  }
  std::lock_guard lk(load_mutex);
  if (const loaded_library *l = ready.load(std::memory_order_relaxed)) {
    return l;
  }
  auto attempt = std::make_unique<loaded_library>(load());
  if (!attempt->error.empty()) {
    error = attempt->error;
    return nullptr;
  }
  kept = std::move(attempt);
  ready.store(kept.get(), std::memory_order_release);
  return kept.get();
}

}  // namespace

std::string kivo_archive_api_error() {
  std::string error;
  return library(error) != nullptr ? std::string() : error;
}

const kivo_archive_api *kivo_archive_api_get() {
  std::string error;
  const loaded_library *loaded = library(error);
  if (loaded == nullptr) {
    KLOG_ERROR("Failed to load %s: %s", KIVO_LIBARCHIVE_SONAME, error.c_str());
    return nullptr;
  }
  return &loaded->api;
}
