// kpkg_info.json loader: any input registers a record or is refused with a message; a record
// that saves reloads to the same bytes. The directory names the loader expects are taken from the
// input's own "app_name" and "version" when it has them, so that unsafe names reach the checks.
#include <jansson.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fuzz_state.h"

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &dir = kivo::fuzz::state();
  const std::string input = dir + "/input.json";
  kivo::fuzz::put(input, data, size);
  std::string app = "app";
  std::string version = "1";
  if (json_t *root = json_loadb(reinterpret_cast<const char *>(data), size, 0, nullptr)) {
    if (const char *text = json_string_value(json_object_get(root, "app_name"))) {
      app = text;
    }
    if (const char *text = json_string_value(json_object_get(root, "version"))) {
      version = text;
    }
    json_decref(root);
  }
  if (kivo_package_load_from_conf(input.c_str(), app.c_str(), version.c_str()) == 0) {
    const kivo_package *package = kivo_package_find(app.c_str(), version.c_str(), true, true);
    if (package == nullptr) {
      abort();
    }
    if (kivo_package_save_to_config(package) == 0) {
      const std::string saved = dir + "/packages/" + app + "/" + version + "/kpkg_info.json";
      const std::string first = slurp(saved);
      kivo_list_reset(kivo_package_list.get(), true);
      if (kivo_package_load_from_conf(saved.c_str(), app.c_str(), version.c_str()) != 0 ||
          kivo_package_save_to_config(
              kivo_package_find(app.c_str(), version.c_str(), true, true)) != 0 ||
          slurp(saved) != first) {
        abort();
      }
    }
  }
  kivo_list_reset(kivo_package_list.get(), true);
  return 0;
}
