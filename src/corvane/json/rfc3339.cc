#include "corvane/json/rfc3339.h"

#include "corvane/base/civil_time.h"

namespace corvane {
namespace {

constexpr int64_t kMillisPerSecond = 1000;
constexpr int64_t kMillisPerMinute = 60 * kMillisPerSecond;
constexpr int64_t kMillisPerDay = 24 * 60 * kMillisPerMinute;

void PutDigits(char* dst, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    dst[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Reads exactly `width` digits at `pos`; -1 when any is not a digit.
int ReadDigits(std::string_view text, size_t pos, int width) {
  if (pos + width > text.size()) return -1;
  int v = 0;
  for (int i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

Status BadDate(std::string_view text) {
  return Status::InvalidArgument("invalid RFC 3339 date-time: \"" + std::string(text) + "\"");
}

}  // namespace

Status AppendRFC3339(int64_t millis, std::string* out) {
  const CivilDateTime t = CivilFromMillis(millis);
  if (t.date.year < 0 || t.date.year > 9999) {
    return Status::InvalidArgument("date-time year outside of range [0,9999]");
  }
  char buf[32] = "0000-00-00T00:00:00";
  PutDigits(buf, t.date.year, 4);
  PutDigits(buf + 5, t.date.month, 2);
  PutDigits(buf + 8, t.date.day, 2);
  PutDigits(buf + 11, t.hour, 2);
  PutDigits(buf + 14, t.minute, 2);
  PutDigits(buf + 17, t.second, 2);
  size_t len = 19;
  if (t.millis != 0) {
    buf[len++] = '.';
    PutDigits(buf + len, t.millis, 3);
    len += 3;
    while (buf[len - 1] == '0') --len;
  }
  buf[len++] = 'Z';
  out->append(buf, len);
  return Status::OK();
}

Result<int64_t> ParseRFC3339(std::string_view text) {
  const int year = ReadDigits(text, 0, 4);
  const int month = ReadDigits(text, 5, 2);
  const int day = ReadDigits(text, 8, 2);
  const int hour = ReadDigits(text, 11, 2);
  const int minute = ReadDigits(text, 14, 2);
  const int second = ReadDigits(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':' || day > DaysInMonth(year, month)) {
    return BadDate(text);
  }
  size_t pos = 19;
  int64_t millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int scale = 100;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      millis += (text[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return BadDate(text);
  }
  int64_t offset_minutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int oh = ReadDigits(text, pos + 1, 2);
    const int om = ReadDigits(text, pos + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || text[pos + 3] != ':') return BadDate(text);
    offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return BadDate(text);
  }
  if (pos != text.size()) return BadDate(text);
  return DaysFromCivil(year, month, day) * kMillisPerDay +
         ((hour * 60 + minute) - offset_minutes) * kMillisPerMinute + second * kMillisPerSecond +
         millis;
}

}  // namespace corvane
