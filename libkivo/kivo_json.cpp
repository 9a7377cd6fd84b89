#include "kivo_json.h"

#include <fcntl.h>

#include <algorithm>

json_ptr kivo_json_load_file(const char *path, json_error_t *error) {
  json_error_t local{};
  kivo::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return nullptr;
  }
  return json_ptr(json_loadfd(fd.get(), 0, error != nullptr ? error : &local));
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
