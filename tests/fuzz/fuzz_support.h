// What every fuzz target of files needs: one scratch directory per process (on tmpfs when there
// is one, removed at exit), and writing and reading whole files.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace kivo::fuzz {

/// The process's scratch directory; "" until make_scratch made it.
inline std::string &scratch_dir() {
  static std::string dir;
  return dir;
}

/// Makes the scratch directory named after NAME under /dev/shm (where the syncs of crash-safe
/// writes cost nothing), else under /tmp, and removes it at exit; aborts when neither works.
inline const std::string &make_scratch(const std::string &name) {
  std::string shm = "/dev/shm/" + name + ".XXXXXX";
  std::string tmp = "/tmp/" + name + ".XXXXXX";
  const char *made = mkdtemp(shm.data());
  if (made == nullptr && (made = mkdtemp(tmp.data())) == nullptr) {
    abort();
  }
  scratch_dir() = made;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
  });
  return scratch_dir();
}

/// Replaces FILE by the fuzzer's input.
inline void put(const std::string &file, const uint8_t *data, size_t size) {
  FILE *f = fopen(file.c_str(), "we");
  if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
    abort();
  }
}

/// FILE's content; "" when it cannot be read.
inline std::string read_all(const std::string &file) {
  std::string content;
  if (FILE *f = fopen(file.c_str(), "re")) {
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
      content.append(chunk, n);
    }
    fclose(f);
  }
  return content;
}

}  // namespace kivo::fuzz
