/*
 * Converts between fixed-width UTC text and seconds since 1970, doing the calendar arithmetic in
 * integers without the C library's time functions. Parsing checks the layout, then the digits and
 * ranges, then the day against its month, and only then counts days. Formatting undoes that count
 * with the same March-based year and 400-year eras, so the constants in both directions must stay
 * in step.
 */
#include "internal/dist/utc_time.h"

#include <array>
#include <cstdio>

namespace zelvar::dist {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must already be 1 to 12, as it indexes the table.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date, by the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years start in March here, which puts the leap day last: 1970-01-01 becomes year 1969, era 4,
  // yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// `count` decimal digits of `text` from `at`, or -1.
int64_t digits(std::string_view text, size_t at, size_t count) {
  int64_t n = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

}  // namespace

std::optional<int64_t> parseUTCTime(std::string_view text) {
  // 0123456789012345678901
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const int64_t year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const int64_t hour = digits(text, 11, 2), minute = digits(text, 14, 2);
  const int64_t second = digits(text, 17, 2);
  // A -1 from digits() falls below each lower bound, so non-digits are refused here too.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  if (day > daysInMonth(year, static_cast<int>(month))) return std::nullopt;
  return daysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * kSecondsPerDay +
         hour * 3600 + minute * 60 + second;
}

std::string formatUTCTime(int64_t seconds) {
  // civil_from_days, the inverse of daysFromCivil.
  const int64_t days = seconds / kSecondsPerDay, rest = seconds % kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out leap days before dividing by 365. On an era's last day, doe 146096, this gives
  // 145999 / 365 = 399; without the last term it would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted in the preceding March-based year.
  const int64_t year = yoe + era * 400 + (month <= 2);
  std::array<char, 160> out{};
  std::snprintf(out.data(), out.size(), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return out.data();
}

}  // namespace zelvar::dist
