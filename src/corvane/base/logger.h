// The process-wide logger.
//
// Every diagnostic line of the server goes through Log: one line on standard
// error, prefixed with the local date and time as "YYYY/MM/DD HH:MM:SS ".
// Messages start with a bracketed component tag ("[Server] ..."). There are
// no levels. Thread-safe: a line is written with a single write call under a
// lock, so lines of different threads never interleave.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane {

// Writes `message` with the time prefix and a line feed.
void LogLine(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace corvane
