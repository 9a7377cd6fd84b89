// Small helpers over jansson for the modules that read or write JSON.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_handle.h"

struct kivo_dynamic_buffer;

namespace kivo {
/// json_decref is static in jansson.h; this external twin lets json_ptr appear in signatures
/// shared between files.
inline void json_release(json_t *json) noexcept { json_decref(json); }
/// Owns one reference to a JSON value.
using json_ptr = c_handle<json_t, json_release>;
}  // namespace kivo
using kivo::json_ptr;

// Members of JSON objects, read and written the same way by every module.

/// The string member KEY of OBJECT (up to its first NUL), or none when OBJECT is not an object or
/// the member is missing or not a string.
[[nodiscard]] std::optional<std::string> kivo_json_get_string(const json_t *object,
                                                              const char *key);
/// The integer member KEY of OBJECT, or 0 when missing or not an integer.
[[nodiscard]] json_int_t kivo_json_get_integer(const json_t *object, const char *key);
/// Largest byte count a size member may hold: 2^53, the largest integer every JSON reader keeps
/// exactly.
inline constexpr uint64_t KIVO_JSON_SIZE_MAX = uint64_t{1} << 53;
/// The byte count member KEY of OBJECT: 0 when missing or not an integer (as
/// kivo_json_get_integer), none when it is an integer outside 0 to KIVO_JSON_SIZE_MAX.
[[nodiscard]] std::optional<uint64_t> kivo_json_get_size(const json_t *object, const char *key);
/// One slot per element of the array member KEY of OBJECT (no slot when the member is missing or
/// not an array); an element that is not a string leaves its slot empty.
[[nodiscard]] std::vector<std::optional<std::string>> kivo_json_get_string_array(
    const json_t *object, const char *key);

/// Sets KEY of OBJECT to a copy of TEXT; false when the value cannot be made (TEXT not UTF-8, no
/// memory), and KEY is then left as it was.
bool kivo_json_set_string(json_t *object, const char *key, const std::string &text);
/// As kivo_json_set_string when TEXT holds a value; true, and nothing set, without one.
bool kivo_json_set_optional_string(json_t *object, const char *key,
                                   const std::optional<std::string> &text);
/// Sets KEY of OBJECT to the integer VALUE; false when that fails.
bool kivo_json_set_integer(json_t *object, const char *key, json_int_t value);
/// Sets KEY of OBJECT to an array of the texts of ENTRIES; nothing set, and true, for no entries.
/// False when an entry is empty or a value cannot be made.
bool kivo_json_set_string_array(json_t *object, const char *key,
                                const std::vector<std::optional<std::string>> &entries);

/// Appends TEXT to BUFFER as a JSON string (quoted, escaped as JSON requires; a text that is not
/// UTF-8 has its bytes above 0x7f written as "?"). Bytes appended or -1.
int kivo_json_append_string(kivo_dynamic_buffer *buffer, const std::string &text);

/// Reads the whole file PATH (opened close-on-exec) and parses it as jansson does with no flag:
/// the root must be an object or an array. None when it cannot be read or parsed, with the reason
/// in ERROR when given; a file that cannot be opened or read gives line -1 and
/// "unable to open %s: %s" as jansson's own file loader does.
[[nodiscard]] json_ptr kivo_json_load_file(const char *path, json_error_t *error = nullptr);

/// What went wrong in a parse, by ERROR's code alone ("invalid syntax", "premature end of input",
/// ...): never jansson's text, which quotes the input near the fault and so may show a secret of
/// the file. Log it with the line and column.
[[nodiscard]] const char *kivo_json_error_reason(const json_error_t &error);

/// The text jansson writes for ROOT with FLAGS, dumped into memory in one pass; none when ROOT
/// cannot be dumped (without JSON_ENCODE_ANY it must be an object or an array) or memory runs out.
/// EXPECTED_SIZE, when known (the size of the text being replaced, say), is reserved first.
[[nodiscard]] std::optional<std::string> kivo_json_dump_text(const json_t *root, size_t flags,
                                                             size_t expected_size = 0);

/// Reads the string member KEY of the JSON object in FILE into VALUE, cut to SIZE - 1 characters
/// (SIZE is the size of the destination field, NUL included). 0, or -1 when the file cannot be
/// loaded or the member is missing or not a string (VALUE is then unchanged).
[[nodiscard]] int kivo_conf_json_get_string(const char *file, const char *key, std::string &value,
                                            size_t size);

/// Reads the array member KEY of the JSON object in FILE. On entry VALUES.size() is the number of
/// destination slots; on return it is the count: 0 on failure (-1: file unreadable, member missing
/// or not an array), else the smaller of the slots and the array's length (0). Elements are copied
/// in order, each cut to SIZE - 1 characters, until a non-string element stops the copying; the
/// slots after it keep their earlier content.
[[nodiscard]] int kivo_conf_json_get_array(const char *file, const char *key,
                                           std::vector<std::string> &values, size_t size);
