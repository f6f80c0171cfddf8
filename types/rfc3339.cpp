// The RFC 3339 and display texts of a time, and a time of its RFC 3339 text.
#include "types/rfc3339.h"
#include "types/time64.h"

#include <cstdio>
#include <ctime>

namespace types {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, so January and February belong to the year before and the leap
  // day comes last: 2000-02-29 is worked out with y = 1999.
  y -= m <= 2;
  // Integer division truncates toward zero, so a negative year is shifted to round down instead: y
  // = -1 gives era -1 and yoe 399. This keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The month becomes 0 for March up to 11 for February; the -3 wraps in unsigned arithmetic and
  // still comes out right. (153 * month + 2) / 5 gives the days before that month: 31 for April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. That
  // date gives era 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same eras and years from March.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only for day 146096, the
  // era's leap day, which would otherwise give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March. For doy 306 it is 10, which gives d = 1 and m = 1, and the year
  // then moves on by one below.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1..12, since it indexes the table; ParseRfc3339 checks the month before it calls this.
unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Calendar fields as read in the time's own offset, not in UTC.
struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilOf(const Time& t) {
  int64_t local = t.unixSeconds + t.offsetSeconds;
  // Rounds down, so a moment before 1970 falls in the day it belongs to: local = -1 gives days =
  // -1 and secs = 86399. Plain division would give day 0 and negative seconds.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs % 3600 / 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

// Fraction digits without trailing zeros, or "" for a whole second.
std::string fractionText(int32_t nanos) {
  if (nanos == 0) return "";
  char buf[16];
  // Padding to nine digits keeps the leading zeros: 120000000 becomes ".120000000" and then ".12",
  // while 9 becomes ".000000009".
  snprintf(buf, sizeof buf, ".%09d", nanos);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

// Reads exactly n digits at pos, with no sign or blank accepted. A text that ends too early fails,
// and out is written only on success.
bool parseDigits(std::string_view s, size_t pos, size_t n, int& out) {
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

// Writes v (< 10^width) with exactly `width` digits.
char* putDigits(char* p, unsigned v, int width) {
  // Fills from the right, so a short value gets leading zeros: 7 at width 2 is "07". The result
  // points just past the last digit, ready for the next field.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// RFC 3339 text into buf (at least 48 bytes); gives its length.
size_t formatRfc3339(const Time& t, char* buf) {
  Civil c = civilOf(t);
  char* p = buf;
  // Other years need a sign or more than four digits, which putDigits cannot write.
  if (c.year >= 0 && c.year <= 9999) {
    p = putDigits(p, static_cast<unsigned>(c.year), 4);
  } else {
    p += snprintf(p, 24, "%04lld", static_cast<long long>(c.year));
  }
  *p++ = '-';
  p = putDigits(p, c.month, 2);
  *p++ = '-';
  p = putDigits(p, c.day, 2);
  *p++ = 'T';
  p = putDigits(p, c.hour, 2);
  *p++ = ':';
  p = putDigits(p, c.minute, 2);
  *p++ = ':';
  p = putDigits(p, c.second, 2);
  if (t.nanos != 0) {
    *p++ = '.';
    p = putDigits(p, static_cast<unsigned>(t.nanos), 9);
    while (p[-1] == '0') --p;  // trailing zeros dropped
  }
  if (t.offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    int off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    *p++ = t.offsetSeconds < 0 ? '-' : '+';
    // The remainder keeps the hours below 100, the bound putDigits needs for two digits.
    p = putDigits(p, static_cast<unsigned>(off / 3600 % 100), 2);
    *p++ = ':';
    p = putDigits(p, static_cast<unsigned>(off % 3600 / 60), 2);
  }
  return static_cast<size_t>(p - buf);
}

}  // namespace

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  // Gives the offset in force at this very moment, summer time included.
  localtime_r(&ts.tv_sec, &tm);
  Time t;
  t.unixSeconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offsetSeconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

void AppendRfc3339(std::string& out, const Time& t) {
  char buf[64];
  out.append(buf, formatRfc3339(t, buf));
}

std::string Time::Rfc3339() const {
  char buf[64];
  return std::string(buf, formatRfc3339(*this, buf));
}

std::string Time::Display() const {
  Civil c = civilOf(*this);
  char buf[96];
  snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day, c.hour,
           c.minute, c.second);
  std::string out = buf;
  out += fractionText(nanos);
  int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  snprintf(buf, sizeof buf, " %c%02d%02d ", offsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  out += buf;
  // The zone's abbreviation: UTC for a zero offset, the local zone's name when it has this
  // offset at that moment, else the numeric offset again.
  std::string abbrev;
  if (offsetSeconds == 0) {
    abbrev = "UTC";
  } else {
    // The zone is asked about this time's moment, not about now, so in a zone with summer time a
    // July value can get another name than a January one.
    time_t tt = static_cast<time_t>(unixSeconds);
    struct tm tm;
    if (localtime_r(&tt, &tm) != nullptr && tm.tm_gmtoff == offsetSeconds && tm.tm_zone != nullptr) {
      abbrev = tm.tm_zone;
    } else {
      snprintf(buf, sizeof buf, "%c%02d%02d", offsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
      abbrev = buf;
    }
  }
  return out + abbrev;
}

Result<Time> ParseRfc3339(std::string_view s) {
  auto bad = [s] { return Error{"invalid RFC 3339 time: " + std::string(s)}; };
  int year, month, day, hour, minute, second;
  // Twenty characters are the shortest complete text: 19 for date and time, then "Z". Checking
  // this first makes the fixed positions below, and s[19] later, valid to read.
  if (s.size() < 20 || !parseDigits(s, 0, 4, year) || s[4] != '-' || !parseDigits(s, 5, 2, month) || s[7] != '-' ||
      !parseDigits(s, 8, 2, day) || s[10] != 'T' || !parseDigits(s, 11, 2, hour) || s[13] != ':' ||
      !parseDigits(s, 14, 2, minute) || s[16] != ':' || !parseDigits(s, 17, 2, second)) {
    return bad();
  }
  // The month is tested before daysInMonth uses it as an index. A leap second, written as 60, is
  // refused.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // After nine digits scale has gone from 100000000 down to 0, so further digits are read but
      // dropped, not rounded. ".5" gives 500000000.
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The hour digits only prove that pos + 2 exists, so the colon's position is checked before it
    // is read. "+0700" fails at the colon.
    if (!parseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !parseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // s[pos] is still the sign here, so pos may move on only afterwards. "-07:30" gives -27000.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // The fields are local time, so the offset is subtracted to reach UTC: 01:00:00+01:00 on
  // 1970-01-01 is 3600 - 3600 = 0.
  t.unixSeconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
                  minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace types
