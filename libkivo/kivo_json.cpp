#include "kivo_json.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "kivo_common.h"
#include "kivo_file.h"

namespace {

// Fills ERROR as jansson's file loader does for a file it cannot open or read; returns none.
json_ptr unreadable(const char *path, json_error_t *error) {
  const int saved = errno;
  *error = json_error_t{};
  error->line = -1;
  error->column = -1;
  (void)snprintf(error->source, sizeof error->source, "%s", path);
  (void)snprintf(error->text, sizeof error->text, "unable to open %s: %s", path, strerror(saved));
  return nullptr;
}

// Appends one piece of a dump to the std::string behind DATA; -1 stops the dump.
int append_piece(const char *buffer, size_t size, void *data) {
  // jansson is C code, so an exception must not travel through its frames; -1 makes
  // json_dump_callback give up instead.
  try {
    static_cast<std::string *>(data)->append(buffer, size);
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

}  // namespace

json_ptr kivo_json_load_file(const char *path, json_error_t *error) {
  json_error_t local{};
  if (error == nullptr) {
    error = &local;
  }
  const std::optional<std::string> text = kivo_file_read(path);
  if (!text) {
    return unreadable(path, error);
  }
  return json_ptr(json_loadb(text->data(), text->size(), 0, error));
}

std::optional<std::string> kivo_json_dump_text(const json_t *root, size_t flags,
                                               size_t expected_size) {
  std::string text;
  // Besides bad_alloc, reserve throws length_error for a size beyond max_size, hence the wide
  // catch; text stays empty and usable.
  try {
    text.reserve(expected_size);
  } catch (const std::exception &) {
    // Only a hint: the dump grows the text as it goes.
  }
  // On failure text may hold part of the dump, so it is dropped rather than returned.
  if (json_dump_callback(root, append_piece, &text, flags) != 0) {
    return std::nullopt;
  }
  return text;
}

namespace {

// Keeps at most SIZE - 1 bytes, leaving room for a NUL in a field of SIZE: with size 8,
// "abcdefghij" becomes "abcdefg". Size 0 is handled apart because size - 1 would wrap around to
// the largest size_t.
std::string cut(const char *text, size_t size) {
  std::string s = text;
  if (size == 0) {
    return {};
  }
  if (s.size() > size - 1) {
    s.resize(size - 1);
  }
  return s;
}

}  // namespace

int kivo_conf_json_get_string(const char *file, const char *key, std::string &value, size_t size) {
  json_ptr root = kivo_json_load_file(file);
  if (!root) {
    return -1;
  }
  json_t *member = json_object_get(root.get(), key);
  if (member == nullptr || !json_is_string(member)) {
    return -1;
  }
  value = cut(json_string_value(member), size);
  return 0;
}

int kivo_conf_json_get_array(const char *file, const char *key, std::vector<std::string> &values,
                             size_t size) {
  json_ptr root = kivo_json_load_file(file);
  // The array is borrowed from root, which therefore has to live until the elements are copied.
  json_t *array = root ? json_object_get(root.get(), key) : nullptr;
  if (array == nullptr || !json_is_array(array)) {
    values.clear();
    return -1;
  }
  // With 8 slots and 3 elements values shrinks to 3; with 2 slots and 3 elements the third is left
  // out.
  size_t count = std::min(values.size(), json_array_size(array));
  values.resize(count);
  for (size_t i = 0; i < count; ++i) {
    json_t *element = json_array_get(array, i);
    if (!json_is_string(element)) {
      break;
    }
    values[i] = cut(json_string_value(element), size);
  }
  return 0;
}

int kivo_json_append_string(kivo_dynamic_buffer *buffer, const std::string &text) {
  json_ptr value(json_stringn(text.data(), text.size()));
  if (!value) {
    std::string ascii = text;
    for (char &c : ascii) {
      if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') {
        c = '?';
      }
    }
    value.reset(json_stringn(ascii.data(), ascii.size()));
  }
  if (!value) {
    return -1;
  }
  // JSON_ENCODE_ANY is needed because the root here is a bare string. The dump is a malloc'd
  // buffer, which the handle frees on return.
  kivo::c_handle<char, free> dumped(json_dumps(value.get(), JSON_ENCODE_ANY | JSON_COMPACT));
  if (!dumped) {
    return -1;
  }
  return kivo_dynamic_buffer_append(buffer, dumped.get());
}

std::optional<std::string> kivo_json_get_string(const json_t *object, const char *key) {
  const char *text = json_string_value(json_object_get(object, key));
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

json_int_t kivo_json_get_integer(const json_t *object, const char *key) {
  const json_t *value = json_object_get(object, key);
  return json_is_integer(value) ? json_integer_value(value) : 0;
}

std::optional<uint64_t> kivo_json_get_size(const json_t *object, const char *key) {
  const json_int_t value = kivo_json_get_integer(object, key);
  if (value < 0 || static_cast<uint64_t>(value) > KIVO_JSON_SIZE_MAX) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(value);
}

std::vector<std::optional<std::string>> kivo_json_get_string_array(const json_t *object,
                                                                   const char *key) {
  std::vector<std::optional<std::string>> entries;
  const json_t *array = json_object_get(object, key);
  entries.reserve(json_array_size(array));
  for (size_t i = 0; i < json_array_size(array); ++i) {
    const char *text = json_string_value(json_array_get(array, i));
    // The empty slot keeps positions aligned with the array: ["a", 1, "b"] gives "a", none, "b".
    entries.push_back(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
  }
  return entries;
}

bool kivo_json_set_string(json_t *object, const char *key, const std::string &text) {
  // json_string returns null for text that is not UTF-8, and json_object_set_new answers a null
  // value with -1, so one comparison covers both failures.
  return json_object_set_new(object, key, json_string(text.c_str())) == 0;
}

bool kivo_json_set_optional_string(json_t *object, const char *key,
                                   const std::optional<std::string> &text) {
  return !text || kivo_json_set_string(object, key, *text);
}

bool kivo_json_set_integer(json_t *object, const char *key, json_int_t value) {
  return json_object_set_new(object, key, json_integer(value)) == 0;
}

bool kivo_json_set_string_array(json_t *object, const char *key,
                                const std::vector<std::optional<std::string>> &entries) {
  // Success without touching the object: an earlier member under KEY stays, and no empty array is
  // written.
  if (entries.empty()) {
    return true;
  }
  json_ptr array(json_array());
  if (!array) {
    return false;
  }
  // The array is filled before it is attached, so a failure part way leaves the object unchanged
  // and the handle releases the partial array.
  for (const auto &entry : entries) {
    if (!entry || json_array_append_new(array.get(), json_string(entry->c_str())) != 0) {
      return false;
    }
  }
  // Plain json_object_set takes its own reference while array keeps and later drops the first; the
  // _new variant would take over the handle's reference and lead to a double release.
  return json_object_set(object, key, array.get()) == 0;
}

// Returns string literals, so the result stays valid after ERROR is gone.
const char *kivo_json_error_reason(const json_error_t &error) {
  switch (json_error_code(&error)) {
    case json_error_out_of_memory:
      return "out of memory";
    case json_error_stack_overflow:
      return "nested too deep";
    case json_error_cannot_open_file:
      return "cannot be read";
    case json_error_premature_end_of_input:
      return "premature end of input";
    case json_error_end_of_input_expected:
      return "end of input expected";
    case json_error_invalid_syntax:
      return "invalid syntax";
    case json_error_invalid_utf8:
      return "invalid UTF-8";
    case json_error_null_character:
      return "NUL character in a string";
    case json_error_null_byte_in_key:
      return "NUL byte in a key";
    case json_error_duplicate_key:
      return "duplicate key";
    case json_error_numeric_overflow:
      return "number out of range";
    case json_error_wrong_type:
      return "not an object or an array";
    default:
      return "not valid JSON";
  }
}
