/*
 * Formats log and console lines in the plain or JSON layout chosen by SetLogFormat, and writes
 * each whole line to its descriptor under one process-wide lock. LogLine and ConsoleLine read the
 * format and build the complete line first, then call WriteLine, so the lock covers only the
 * write.
 */
#include "corvane/base/logger.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>

#include "corvane/base/mutex.h"

namespace corvane {

namespace {

Mutex log_mu;
std::atomic<LogFormat> log_format{LogFormat::kPlain};

// "YYYY/MM/DD HH:MM:SS " in local time.
void AppendTimePrefix(std::string* out) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &local);
  out->append(buf, n);
}

// A JSON string literal of `text`: quotes, backslashes and control bytes
// escaped, every other byte as it is.
void AppendQuoted(std::string_view text, std::string* out) {
  out->push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      fmt::format_to(std::back_inserter(*out), "\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

// {"time":"2026-12-16T02:35:07.123Z","level":…,"message":…}
std::string JSONLine(LogLevel level, std::string_view message) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The fraction is the epoch milliseconds modulo 1000, so 1,234,567 ms gives 567, printed as
  // .567.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &utc);
  std::string line = fmt::format(
      "{{\"time\":\"{}.{:03}Z\",\"level\":\"{}\",\"message\":", std::string_view(stamp, n), millis,
      level == LogLevel::kError ? "error" : "info");
  AppendQuoted(message, &line);
  line += "}\n";
  return line;
}

void WriteLine(int fd, const std::string& line) {
  MutexLock lock(&log_mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // A failed, interrupted or zero-byte write drops the rest of the line rather than retrying.
    if (n <= 0) return;  // nowhere to report a failing console
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void SetLogFormat(LogFormat format) { log_format.store(format, std::memory_order_relaxed); }

void LogLine(std::string_view message) {
  if (log_format.load(std::memory_order_relaxed) == LogFormat::kJSON) {
    WriteLine(STDERR_FILENO, JSONLine(LogLevel::kInfo, message));
    return;
  }
  std::string line;
  // 20 bytes for the "YYYY/MM/DD HH:MM:SS " prefix plus one for the line feed.
  line.reserve(message.size() + 21);
  AppendTimePrefix(&line);
  line.append(message);
  line.push_back('\n');
  WriteLine(STDERR_FILENO, line);
}

void ConsoleLine(int fd, LogLevel level, std::string_view text) {
  if (log_format.load(std::memory_order_relaxed) == LogFormat::kJSON) {
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    WriteLine(fd, JSONLine(level, text));
    return;
  }
  std::string line(text);
  line.push_back('\n');
  WriteLine(fd, line);
}

}  // namespace corvane
