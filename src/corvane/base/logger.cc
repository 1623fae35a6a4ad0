#include "corvane/base/logger.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace corvane {

namespace {

std::mutex log_mu;

// "YYYY/MM/DD HH:MM:SS " in local time.
void AppendTimePrefix(std::string* out) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &local);
  out->append(buf, n);
}

}  // namespace

void LogLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 21);
  AppendTimePrefix(&line);
  line.append(message);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(log_mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere to report a failing standard error
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace corvane
