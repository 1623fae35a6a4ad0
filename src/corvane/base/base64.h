// Base64 with the standard alphabet and padding; decoding is strict
// (wrong length, characters outside the alphabet or bad padding are errors).
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/status.h"

namespace corvane {

void AppendBase64(std::string_view bytes, std::string* out);
std::string EncodeBase64(std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace corvane
