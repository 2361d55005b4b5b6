/*
 * Converts between Unix seconds and the fixed-length GMT date used in HTTP headers. Parsing checks
 * the punctuation, names and number ranges at fixed offsets, then turns the calendar date into a
 * day count and adds the time of day. Formatting splits the seconds into days and a remainder and
 * runs the calendar arithmetic backwards. Both directions count 86400 seconds to a day, without
 * leap seconds, and bad input comes back as an Error.
 */
#include "util/http_date.h"

#include <array>
#include <cstdio>

#include "util/format.h"

namespace tidemark::util {
namespace {

// The order matters: FormatGMT indexes this table with Sunday as 0.
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kLayout = "Mon, 02 Jan 2006 15:04:05 GMT";

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count to the previous year, which puts the leap day at the end of the
  // shifted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March as 0, and (153 * month + 2) / 5 is the number of days before one: April
  // is 1, giving 155 / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days; 719468 is the count from 0000-03-01 to 1970-01-01, which therefore
  // comes out as 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the shift to years starting in March.
  y += m <= 2;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12; the parser rejects an unknown name before calling this.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // On any failure out keeps its old value.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

Error parseError(std::string_view text, std::string_view why) {
  return Errorf("parsing time %q as %q: %s", std::string(text), std::string(kLayout), std::string(why));
}

}  // namespace

Result<int64_t> parseGMTToUnix(std::string_view text) {
  if (text.empty()) return Error("time string is empty");
  // "Mon, 02 Jan 2006 15:04:05 GMT" is exactly 29 characters.
  if (text.size() != kLayout.size()) return parseError(text, "cannot parse");
  bool weekdayOk = false;
  for (const char* w : kWeekdays) weekdayOk = weekdayOk || text.substr(0, 3) == w;
  if (!weekdayOk || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return parseError(text, "cannot parse");
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 5, 2, day) || !digits(text, 12, 4, year) || !digits(text, 17, 2, hour) ||
      !digits(text, 20, 2, minute) || !digits(text, 23, 2, second)) {
    return parseError(text, "cannot parse");
  }
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  if (month == 0) return parseError(text, "month out of range");
  // A leap second written as 60 is refused.
  if (hour > 23 || minute > 59 || second > 59) return parseError(text, "time out of range");
  if (day < 1 || static_cast<unsigned>(day) > daysIn(year, month)) return parseError(text, "day out of range");
  const int64_t days = daysFromCivil(year, month, static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::string FormatGMT(int64_t unixSeconds) {
  int64_t days = unixSeconds / 86400;
  int64_t rem = unixSeconds % 86400;
  // Division truncates toward zero, so times before 1970 need a step back: -1 becomes day -1 and
  // second 86399, the last of 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  // Adding 7 keeps the index from going negative: day -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
  const int64_t wd = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  char buf[64];
  // For years 0 to 9999 this yields the 29 characters that parseGMTToUnix accepts.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", kWeekdays[wd], d, kMonths[m - 1],
                static_cast<long long>(y), static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

}  // namespace tidemark::util
