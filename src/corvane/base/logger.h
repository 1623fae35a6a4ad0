// The process-wide logger and console.
//
// Every diagnostic line of the server goes through Log: one line on standard
// error, prefixed with the local date and time as "YYYY/MM/DD HH:MM:SS ".
// Messages start with a bracketed component tag ("[Server] ..."). The
// program's console lines (start-up, shutdown, failures) go through
// ConsoleLine, as written.
//
// With LogFormat::kJSON every line of both kinds is instead one JSON object,
// {"time":"<RFC 3339, UTC, milliseconds>","level":"info"|"error",
// "message":"..."}: diagnostics are "info", console lines carry the level
// given, without the blank lines that lead some of them in the plain
// format.
//
// Thread-safe: a line is written with a single write call under a lock, so
// lines of different threads never interleave. SetLogFormat is called once,
// before other threads start.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace corvane {

enum class LogFormat { kPlain, kJSON };
enum class LogLevel { kInfo, kError };

void SetLogFormat(LogFormat format);

// Writes `message` with the time prefix and a line feed.
void LogLine(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes one console line to `fd` (standard output or error): `text` and a
// line feed in the plain format.
void ConsoleLine(int fd, LogLevel level, std::string_view text);

}  // namespace corvane
