// Shared set-up of the state-file fuzz targets: a scratch configuration directory and package
// store, the option and config records and the state containers, made once per process.
#pragma once

#include <jansson.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kivo_app.h"
#include "kivo_config.h"
#include "kivo_option.h"
#include "kivo_package.h"
#include "kivo_task.h"

namespace kivo::fuzz {

inline std::string &scratch_dir() {
  static std::string dir;
  return dir;
}

inline void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
}

/// Makes the state once; returns the scratch directory.
inline const std::string &state() {
  if (scratch_dir().empty()) {
    // On tmpfs the syncs of the crash-safe writes cost nothing.
    char shm[] = "/dev/shm/kivo-fuzz.XXXXXX";
    char tmp[] = "/tmp/kivo-fuzz.XXXXXX";
    const char *made = mkdtemp(shm);
    if (made == nullptr && (made = mkdtemp(tmp)) == nullptr) {
      abort();
    }
    scratch_dir() = made;
    atexit(remove_scratch);
    kivo_option_info = std::make_unique<kivo_option>();
    kivo_option_info->install_path = scratch_dir();
    kivo_option_info->config_path = scratch_dir() + "/etc";
    kivo_option_info->package_path = scratch_dir() + "/packages";
    if (kivo_config_init() != 0 || kivo_package_init() != 0 || kivo_app_init() != 0 ||
        kivo_task_init() != 0) {
      abort();
    }
  }
  return scratch_dir();
}

/// Replaces FILE by the fuzzer's input.
inline void put(const std::string &file, const uint8_t *data, size_t size) {
  FILE *f = fopen(file.c_str(), "we");
  if (f == nullptr) {
    abort();
  }
  if (size > 0 && fwrite(data, 1, size, f) != size) {
    abort();
  }
  fclose(f);
}

/// Aborts unless FILE holds exactly what jansson writes, with an indentation of 4, for the
/// document it parses to.
inline void check_jansson_layout(const std::string &file) {
  json_error_t error;
  json_t *root = json_load_file(file.c_str(), 0, &error);
  if (root == nullptr) {
    abort();
  }
  char *text = json_dumps(root, JSON_INDENT(4));
  json_decref(root);
  FILE *f = fopen(file.c_str(), "re");
  std::string written;
  char chunk[4096];
  size_t n = 0;
  while (f != nullptr && (n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    written.append(chunk, n);
  }
  if (f != nullptr) {
    fclose(f);
  }
  const bool same = text != nullptr && written == text;
  free(text);
  if (!same) {
    abort();
  }
}

}  // namespace kivo::fuzz
