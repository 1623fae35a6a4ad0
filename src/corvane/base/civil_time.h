// Conversion between days since 1970-01-01 and proleptic Gregorian dates,
// exact for every int64 day count a millisecond timestamp can produce.
#pragma once

#include <cstdint>

namespace corvane {

struct CivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

struct CivilDateTime {
  CivilDate date;
  int hour;
  int minute;
  int second;
  int millis;  // 0-999
};

// Floor division for a positive divisor b.
inline int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0); }
// The remainder in [0, b) for a positive divisor b; never overflows.
inline int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

inline CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;                                    // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2), month, day};
}

inline int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline CivilDateTime CivilFromMillis(int64_t millis) {
  constexpr int64_t kMillisPerDay = 86400000;
  const int64_t days = FloorDiv(millis, kMillisPerDay);
  const int64_t in_day = FloorMod(millis, kMillisPerDay);
  return CivilDateTime{CivilFromDays(days), static_cast<int>(in_day / 3600000),
                       static_cast<int>(in_day / 60000 % 60), static_cast<int>(in_day / 1000 % 60),
                       static_cast<int>(in_day % 1000)};
}

}  // namespace corvane
