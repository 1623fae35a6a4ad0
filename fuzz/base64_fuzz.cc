// Base64 decoding. Decoding is strict, so a text that decodes must be the
// one encoding of its bytes; and any bytes encode into a text that decodes
// back to them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/base64.h"
#include "fuzz_check.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  Result<std::string> decoded = DecodeBase64(input);
  if (decoded.Ok()) FUZZ_CHECK(EncodeBase64(*decoded) == input, "not the one encoding");

  Result<std::string> back = DecodeBase64(EncodeBase64(input));
  FUZZ_CHECK(back.Ok() && *back == input, "encode then decode");
  return 0;
}
