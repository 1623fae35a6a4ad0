// Decodes arbitrary bytes as base64; strict decoding means that whatever
// decodes encodes back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::Result<std::string> decoded = corvane::DecodeBase64(text);
  if (decoded.ok() && corvane::EncodeBase64(*decoded) != text) std::abort();
  return 0;
}
