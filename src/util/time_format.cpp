/*
 * Converts between epoch seconds and two fixed-width UTC texts with integer arithmetic, so the
 * process time zone plays no part. Formatting splits the seconds into calendar fields and prints
 * them. Parsing checks length, separators and digits by position, then the field ranges, and turns
 * the fields back into days and seconds. Both directions count years from 1 March, which puts the
 * leap day last.
 */
#include "util/time_format.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tidemark::util {

namespace {

// Days since 1970-01-01 for a civil date (proleptic Gregorian), without the C library's time zone.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the previous counted year. For 2024-01-02, y = 2023, era = 5,
  // yoe = 23, doy = 307 and doe = 8707, which gives day 19724.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down; yoe then
  // stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second, weekday;
};

Civil CivilFromSeconds(int64_t s) {
  int64_t days = s / 86400;
  int64_t rem = s % 86400;
  // Times before 1970 need a non-negative remainder: -1 becomes day -1 with 86399 seconds,
  // 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c{};
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. The last day of an era, 146096, becomes 145999
  // and so year 399; undivided leap days would make it 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February, and the year goes up by
  // one for them below.
  const unsigned mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  return c;
}

const char* kMonthAbbrevs[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Accepts ASCII digits only, no sign or space, and writes `out` only on success.
bool Digits(std::string_view t, size_t pos, size_t n, unsigned* out) {
  if (pos + n > t.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
  }
  *out = v;
  return true;
}

// Second 60 is let through for leap seconds; 23:59:60 then gives the same number as the next
// midnight.
bool ValidFields(unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && s < 61;
}

}  // namespace

int64_t NowUTCSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatISO8601(int64_t seconds) {
  Civil c = CivilFromSeconds(seconds);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

Result<int64_t> ParseISO8601(std::string_view t) {
  unsigned y, mo, d, h, mi, s;
  // The length test comes first, which keeps the fixed indexes in bounds.
  if (t.size() != 20 || !Digits(t, 0, 4, &y) || t[4] != '-' || !Digits(t, 5, 2, &mo) || t[7] != '-' ||
      !Digits(t, 8, 2, &d) || t[10] != 'T' || !Digits(t, 11, 2, &h) || t[13] != ':' || !Digits(t, 14, 2, &mi) ||
      t[16] != ':' || !Digits(t, 17, 2, &s) || t[19] != 'Z' || !ValidFields(mo, d, h, mi, s)) {
    return Error("invalid ISO 8601 time \"" + std::string(t) + "\"");
  }
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

std::string FormatRFC1123(int64_t seconds) {
  Civil c = CivilFromSeconds(seconds);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02u:%02u:%02u GMT", kDays[c.weekday], c.day,
                kMonthAbbrevs[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute, c.second);
  return buf;
}

Result<int64_t> ParseRFC1123(std::string_view t) {
  // "Tue, 02 Jan 2024 03:04:05 GMT"
  unsigned d, y, h, mi, s;
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || !Digits(t, 5, 2, &d) || t[7] != ' ' || t[11] != ' ' ||
      !Digits(t, 12, 4, &y) || t[16] != ' ' || !Digits(t, 17, 2, &h) || t[19] != ':' || !Digits(t, 20, 2, &mi) ||
      t[22] != ':' || !Digits(t, 23, 2, &s) || t.substr(25) != " GMT") {
    return Error("invalid RFC 1123 time \"" + std::string(t) + "\"");
  }
  // Zero stands for no matching month; the comparison is case-sensitive.
  unsigned mo = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (t.substr(8, 3) == kMonthAbbrevs[i]) mo = i + 1;
  }
  if (mo == 0 || !ValidFields(mo, d, h, mi, s)) return Error("invalid RFC 1123 time \"" + std::string(t) + "\"");
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace tidemark::util
