// The number notation of the shell's positional arguments.
#pragma once

#include <optional>
#include <string_view>

namespace corvane {

// Reads the whole of `text` as a floating-point number. Accepted: an
// optional sign, then decimal digits with an optional point and an optional
// exponent ("30", "-1.5", ".5", "2.", "1e9"); or "0x" hexadecimal digits with
// an optional point and a binary exponent, which is required ("0x1.8p3");
// or, in any letter case, "inf" and "infinity" with an optional sign and an
// unsigned "nan". A value too large for a double is no number; one too
// small becomes zero or a subnormal. Anything else is no number.
std::optional<double> ParseFloatNotation(std::string_view text);

}  // namespace corvane
