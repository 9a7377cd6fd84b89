// Shared set-up of the state-file fuzz targets: a scratch configuration directory and package
// store, the option and config records and the state containers, made once per process.
#pragma once

#include <jansson.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "kivo_app.h"
#include "kivo_config.h"
#include "kivo_option.h"
#include "kivo_package.h"
#include "kivo_task.h"

namespace kivo::fuzz {

/// Makes the state once; returns the scratch directory.
inline const std::string &state() {
  if (scratch_dir().empty()) {
    make_scratch("kivo-fuzz");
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
  const std::string written = read_all(file);
  const bool same = text != nullptr && written == text;
  free(text);
  if (!same) {
    abort();
  }
}

}  // namespace kivo::fuzz
