/*
 * Formats and parses RFC 3339 time stamps. format splits a time point into whole seconds and a
 * nanosecond remainder, converts the seconds with localtime_r or gmtime_r and appends the fraction
 * and zone suffix; the public formatters then rewrite a local "+00:00" to "Z". ParseRFC3339 reads
 * fixed-width fields with digits, turns the date into days with daysFromCivil and subtracts the
 * offset to reach UTC seconds.
 */
#include "base/timefmt.h"

#include <time.h>

#include <cstdint>
#include <cstdio>

#include "base/text.h"

namespace tindrel {
namespace {

using namespace std::chrono;

std::string format(SysTime t, Zone zone, bool fraction) {
  // floor rather than truncation keeps the remainder non-negative for times before 1970.
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  long offset = 0;
  if (zone == Zone::Local) {
    localtime_r(&tt, &tm);
    // tm_gmtoff is seconds east of UTC, for example 19800 for +05:30.
    offset = tm.tm_gmtoff;
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // Example: a remainder of 500000000 ns prints ".500000000" and is trimmed to ".5"; nanos > 0
  // guarantees a non-zero digit stops the trimming.
  if (fraction && nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') {
      f.pop_back();
    }
    out += f;
  }
  // Only the UTC zone returns "Z" here; a local zone always gets a numeric offset, even "+00:00".
  if (zone == Zone::UTC || offset == 0) {
    if (zone == Zone::UTC) {
      return out + "Z";
    }
  }
  char off[32];
  long a = offset < 0 ? -offset : offset;
  // Example: offset -16200 gives a = 16200, printed as "-04:30".
  std::snprintf(off, sizeof off, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + off;
}

// Reads exactly n decimal digits starting at pos into out; no sign or space is allowed.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 for a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the year's end. Example: 1970-01-01 becomes y =
  // 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string FormatRFC3339(SysTime t, Zone zone) {
  std::string s = format(t, zone, true);
  // Local time in UTC still writes "Z", as RFC 3339 printers do.
  if (zone == Zone::Local && s.ends_with("+00:00")) {
    s.replace(s.size() - 6, 6, "Z");
  }
  return s;
}

std::string FormatRFC3339Seconds(SysTime t, Zone zone) {
  std::string s = format(t, zone, false);
  if (zone == Zone::Local && s.ends_with("+00:00")) {
    s.replace(s.size() - 6, 6, "Z");
  }
  return s;
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + Quote(s) + ": not RFC 3339"); };
  int y, mo, d, h, mi, se;
  // The year is read before the size test, but digits checks its own bounds; once the size is at
  // least 20, every fixed index read here exists.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
      s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the ninth are consumed but do not change the value.
      if (pos - start < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
      }
      pos++;
    }
    size_t n = pos - start;
    if (n == 0) {
      return bad();
    }
    // Scales to nanoseconds: ".12" reads 12, then becomes 120000000.
    for (size_t k = n; k < 9; k++) {
      nanos *= 10;
    }
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // Example: 12:00:00+05:30 gives offset 19800, and subtracting it below yields 06:30:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // Nanosecond time points span about 292 years either side of 1970.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  if (secs > kLimit || secs < -kLimit) {
    return Fail("parsing time " + Quote(s) + ": out of range");
  }
  return SysTime(duration_cast<SysTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace tindrel
