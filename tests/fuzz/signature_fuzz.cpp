// Fuzzes the signature line and key file readers: any bytes give a result or none with a reason,
// never a crash; an accepted line is base64 of exactly one signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kivo_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string reason;
  if (auto sig = kivo_signature_parse(text, reason)) {
    std::string_view line = text;
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
    }
    if (line.size() != 88 || !line.ends_with("==")) {
      abort();
    }
    (void)kivo_signature_verify(kivo_signature_key{}, *sig, text);
  } else if (reason.empty()) {
    abort();
  }
  reason.clear();
  auto keys = kivo_signature_keys_parse(text, reason);
  if (keys ? keys->empty() : reason.empty()) {
    abort();
  }
  return 0;
}
