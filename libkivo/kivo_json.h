// Small helpers over jansson for the modules that read or write JSON.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kivo_handle.h"

namespace kivo {
/// json_decref is static in jansson.h; this external twin lets json_ptr appear in signatures
/// shared between files.
inline void json_release(json_t *json) noexcept { json_decref(json); }
/// Owns one reference to a JSON value.
using json_ptr = c_handle<json_t, json_release>;
}  // namespace kivo
using kivo::json_ptr;

/// Reads the whole file PATH (opened close-on-exec) and parses it as jansson does with no flag:
/// the root must be an object or an array. None when it cannot be read or parsed, with the reason
/// in ERROR when given; a file that cannot be opened or read gives line -1 and
/// "unable to open %s: %s" as jansson's own file loader does.
[[nodiscard]] json_ptr kivo_json_load_file(const char *path, json_error_t *error = nullptr);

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
