// Small helpers shared by the tests: temporary directories and whole-file reads and writes.
#pragma once

#include <string>

namespace kivo::test {

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir();
  [[nodiscard]] const std::string &path() const { return path_; }
  /// path() + "/" + rel
  [[nodiscard]] std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

/// Whole content of a file; "" when it cannot be read.
std::string read_file(const std::string &path);
/// Writes (replacing) a file; creates no directories. Fails the current test on error.
void write_file(const std::string &path, const std::string &content);
/// True when the path exists (without following a final link).
bool exists(const std::string &path);

}  // namespace kivo::test
