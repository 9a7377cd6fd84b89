#include "kivo_archive_api.h"

#include <dlfcn.h>

#include <cstdio>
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

}  // namespace

const kivo_archive_api *kivo_archive_api_get() {
  static const loaded_library loaded = load();
  if (!loaded.error.empty()) {
    KLOG_ERROR("Failed to load %s: %s", KIVO_LIBARCHIVE_SONAME, loaded.error.c_str());
    return nullptr;
  }
  return &loaded.api;
}
