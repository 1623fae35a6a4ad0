// RFC 3339 date-time texts of millisecond instants, in UTC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/status.h"

namespace corvane {

// YYYY-MM-DDTHH:MM:SS, then a fraction only when the milliseconds are not
// zero with its trailing zeros removed, then "Z" (2024-05-01T10:20:30.5Z).
// Fails outside years 0-9999.
Status AppendRFC3339(int64_t millis, std::string* out);
// Parses YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm). Fraction digits
// beyond milliseconds are dropped.
Result<int64_t> ParseRFC3339(std::string_view text);

}  // namespace corvane
