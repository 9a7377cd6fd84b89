// Small helpers over jansson for the modules that read or write JSON.
#pragma once

#include <jansson.h>

#include <cstddef>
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

/// Loads and parses the whole file PATH (opened close-on-exec); none when it cannot be read or
/// parsed, with the parser's reason in ERROR when given.
[[nodiscard]] json_ptr kivo_json_load_file(const char *path, json_error_t *error = nullptr);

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
