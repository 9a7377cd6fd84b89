// Streaming writer of the exact text jansson produces with JSON_INDENT(4) and no other flag, for
// documents too large to build as a jansson tree first (the state files).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// Writes members and elements in call order. KEY is the member name inside an object and must be
/// nullptr inside an array and for the root. Not thread-safe; one document per writer.
class kivo_json_text {
 public:
  void begin_object(const char *key = nullptr);
  void end_object();
  void begin_array(const char *key = nullptr);
  void end_array();
  /// Writes TEXT as a JSON string. False, with nothing written, when TEXT (up to its first NUL,
  /// as jansson takes it) is not valid UTF-8: jansson refuses such text.
  [[nodiscard]] bool string(const char *key, std::string_view text);
  void integer(const char *key, int64_t value);
  void literal_true(const char *key);
  /// The text so far.
  [[nodiscard]] const std::string &text() const { return out_; }
  /// Drops the text so far and starts a new document.
  void clear();

 private:
  void element(const char *key);
  void begin(const char *key, char open);
  void end(char close);
  void quoted(std::string_view text);

  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
};

/// Whether TEXT is valid UTF-8 by jansson's rules (no overlong forms, surrogates or code points
/// above U+10FFFF).
[[nodiscard]] bool kivo_json_utf8_valid(std::string_view text);
