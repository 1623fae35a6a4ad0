// The version both programs report ("Version: 1.0.0" at the server's start,
// and -version of either program).
#pragma once

namespace corvane {

inline constexpr char kVersion[] = "1.0.0";

}  // namespace corvane
