/*
 * Maps log file numbers to file names and back, and lists the numbered log files of a directory.
 * ParseWALFileName accepts only names of the form WALFileName produces, so ListWALFiles ignores
 * every other directory entry.
 */
#include "corvane/storage/wal_files.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "corvane/storage/file.h"

namespace corvane {

namespace {

constexpr std::string_view kPrefix = "wal_";
constexpr std::string_view kSuffix = ".log";
constexpr size_t kMinDigits = 6;
constexpr size_t kMaxDigits = 18;  // keeps the number inside int64_t

// The number of a log file name, or -1 when the name is not one.
int64_t ParseWALFileName(const std::string& name) {
  // Example: "wal_000042.log" gives 42, while "wal_42.log" is too short and "wal_0000042.log" has
  // a needless leading zero, so both give -1.
  if (name.size() < kPrefix.size() + kMinDigits + kSuffix.size()) return -1;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return -1;
  std::string_view digits(name);
  digits.remove_prefix(kPrefix.size());
  digits.remove_suffix(kSuffix.size());
  if (digits.size() > kMaxDigits) return -1;
  // More than six digits only for numbers that need them.
  if (digits.size() > kMinDigits && digits[0] == '0') return -1;
  int64_t number = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return -1;
    // With at most 18 digits the value stays below 10^18, so this cannot overflow.
    number = number * 10 + (ch - '0');
  }
  return number;
}

}  // namespace

std::string WALFileName(const std::string& dir, int64_t number) {
  char name[32];
  std::snprintf(name, sizeof(name), "/wal_%06lld.log", static_cast<long long>(number));
  return dir + name;
}

Result<std::vector<int64_t>> ListWALFiles(const std::string& dir) {
  std::vector<int64_t> numbers;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // An iteration error ends the loop and is reported below, instead of returning a partial list.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    int64_t number = ParseWALFileName(it->path().filename().string());
    if (number >= 0) numbers.push_back(number);
  }
  if (ec) return OSError("readdir", dir, ec.value());
  // Directory order is unspecified; sorting gives the ascending order the reader depends on.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace corvane
