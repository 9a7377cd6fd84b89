#include "kivo_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Fills ERROR as jansson's file loader does for a file it cannot open or read; returns none.
json_ptr unreadable(const char *path, json_error_t *error) {
  const int saved = errno;
  *error = json_error_t{};
  error->line = -1;
  error->column = -1;
  snprintf(error->source, sizeof error->source, "%s", path);
  snprintf(error->text, sizeof error->text, "unable to open %s: %s", path, strerror(saved));
  return nullptr;
}

// Appends one piece of a dump to the std::string behind DATA; -1 stops the dump.
int append_piece(const char *buffer, size_t size, void *data) {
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
  kivo::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return unreadable(path, error);
  }
  std::string text;
  try {
    struct stat st {};
    if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
      text.reserve(static_cast<size_t>(st.st_size));
    }
    char chunk[65536];
    for (;;) {
      const ssize_t n = read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return unreadable(path, error);
      }
      if (n == 0) {
        break;
      }
      text.append(chunk, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return unreadable(path, error);
  }
  return json_ptr(json_loadb(text.data(), text.size(), 0, error));
}

std::optional<std::string> kivo_json_dump_text(const json_t *root, size_t flags,
                                               size_t expected_size) {
  std::string text;
  try {
    text.reserve(expected_size);
  } catch (const std::exception &) {
    // Only a hint: the dump grows the text as it goes.
  }
  if (json_dump_callback(root, append_piece, &text, flags) != 0) {
    return std::nullopt;
  }
  return text;
}

namespace {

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
  json_t *array = root ? json_object_get(root.get(), key) : nullptr;
  if (array == nullptr || !json_is_array(array)) {
    values.clear();
    return -1;
  }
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
