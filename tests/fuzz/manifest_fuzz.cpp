// Fuzzes the package manifest parser: any bytes give a record or none, never a crash, and a record
// always names the requested app and version and a file name that is one path component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kivo_package_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const bool is_main = size > 0 && (data[0] & 1) != 0;
  auto package =
      kivo_package_config_parse(reinterpret_cast<const char *>(data), size, "web", "2.0", is_main);
  if (package) {
    if (package->app_name != "web" || package->version != "2.0" || !package->filename ||
        package->filename->find('/') != std::string::npos || *package->filename == ".." ||
        (!package->md5sum && !package->sha256sum) || !package->installation_path) {
      abort();
    }
  }
  return 0;
}
