// RFC 3339 times and their display form.
#include "types/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace types {
namespace {

// Each text is parsed and written again. Where in and out differ, the writer has chosen its one
// form: the shortest fraction, and "Z" for a zero offset.
TEST(Time, Rfc3339RoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.123456789Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.120Z", "2006-01-02T15:04:05.12Z"},  // trailing zeros dropped
      {"2006-01-02T15:04:05.000000000Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.000000001Z", "2006-01-02T15:04:05.000000001Z"},
      {"2006-01-02T15:04:05.1234567891Z", "2006-01-02T15:04:05.123456789Z"},  // at most nine digits
      {"2006-01-02T15:04:05+07:00", "2006-01-02T15:04:05+07:00"},             // the offset is kept
      {"2006-01-02T15:04:05.5-07:30", "2006-01-02T15:04:05.5-07:30"},
      {"2006-01-02T15:04:05+00:00", "2006-01-02T15:04:05Z"},
      {"2024-02-29T23:59:59-12:00", "2024-02-29T23:59:59-12:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRfc3339(c.in);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a Result that holds a value.
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().text;
    EXPECT_EQ(t->Rfc3339(), c.out) << c.in;
  }
}

TEST(Time, ParsedOffsetGivesTheSameInstant) {
  Time a = *ParseRfc3339("1970-01-01T01:00:00+01:00");
  EXPECT_EQ(a.unixSeconds, 0);
  EXPECT_EQ(a.offsetSeconds, 3600);
  // 19:00 at five hours west is midnight UTC: -86400 + 68400 + 18000 = 0. The fraction counts
  // forward from that second, so nanos is a plain 250000000.
  Time b = *ParseRfc3339("1969-12-31T19:00:00.25-05:00");
  EXPECT_EQ(b.unixSeconds, 0);
  EXPECT_EQ(b.nanos, 250000000);
  EXPECT_FALSE(a == b);  // same instant, another offset: written differently
}

// A default Time and the parsed text of year 1 must be equal in every field. A tenth of a second
// later, unixSeconds is the same and only nanos tells the two apart.
TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(*ParseRfc3339("0001-01-01T00:00:00Z") == zero);
  EXPECT_FALSE(ParseRfc3339("0001-01-01T00:00:00.1Z")->IsZero());
}

// The refusals cover missing or malformed parts, such as no zone, an offset without its colon or a
// dot without digits, and fields out of range, such as 29 February in 2023, which is no leap year.
TEST(Time, RefusesInvalidText) {
  const char* bad[] = {"",
                       "2006-01-02",
                       "2006-01-02 15:04:05Z",
                       "2006-01-02T15:04:05",
                       "2006-01-02T15:04:05+0700",
                       "2006-01-02T15:04:05+07",
                       "2006-01-02T15:04:05.Z",
                       "2006-01-02T15:04:05ZZ",
                       "2006-13-02T15:04:05Z",
                       "2023-02-29T15:04:05Z",
                       "2006-01-02T24:00:00Z",
                       "2006-01-02T15:60:05Z",
                       "2006-01-02T15:04:60Z",
                       "2006-01-02T15:04:05+24:00",
                       "06-01-02T15:04:05Z",
                       "2006-1-02T15:04:05Z"};
  for (const char* b : bad) {
    Result<Time> t = ParseRfc3339(b);
    ASSERT_FALSE(t.ok()) << b;
    // The error repeats the refused text unchanged; for the empty text the prefix stands alone.
    EXPECT_EQ(t.error().text, std::string("invalid RFC 3339 time: ") + b);
  }
}

// Sets TZ for the scope of one test (a POSIX rule, so no zone database is needed).
class ScopedTz {
 public:
  // The old value is copied before setenv, because the pointer from getenv may not stay valid once
  // the variable changes.
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ now; localtime_r is not required to look at the
    // variable by itself.
    tzset();
  }
  ~ScopedTz() {
    // A variable that was unset is removed again rather than set to an empty text, which is a
    // different state.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(Time, DisplayForm) {
  // In a POSIX rule the sign counts west of UTC, so CET-1 is one hour east. Summer time runs from
  // the last Sunday of March to the last Sunday of October, which makes January +01:00 and July
  // +02:00.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char* rfc3339;
    const char* display;
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC"},
      {"2006-01-02T15:04:05Z", "2006-01-02 15:04:05 +0000 UTC"},
      {"2006-01-02T15:04:05.120Z", "2006-01-02 15:04:05.12 +0000 UTC"},
      {"2006-01-02T15:04:05.000000009+01:00", "2006-01-02 15:04:05.000000009 +0100 CET"},  // local zone
      {"2006-07-02T15:04:05+02:00", "2006-07-02 15:04:05 +0200 CEST"},
      {"2006-01-02T15:04:05+02:00", "2006-01-02 15:04:05 +0200 +0200"},  // not the local offset then
      {"2006-01-02T15:04:05-07:30", "2006-01-02 15:04:05 -0730 -0730"},
      // Past a 32-bit time_t: the zone's rule of that year still names the offset.
      {"2047-07-02T15:04:05+02:00", "2047-07-02 15:04:05 +0200 CEST"},
      {"2047-12-02T15:04:05+01:00", "2047-12-02 15:04:05 +0100 CET"},
  };
  for (const Case& c : cases) {
    Time t = *ParseRfc3339(c.rfc3339);
    EXPECT_EQ(t.Display(), c.display) << c.rfc3339;
    // The fmt formatter must give the same text as Display, since it is built on it.
    EXPECT_EQ(fmt::format("{}", t), c.display);
  }
}

TEST(Time, NowCarriesTheLocalOffset) {
  {
    // Five and a half hours east, an offset with a minute part: 18000 + 1800 = 19800 seconds. The
    // block ends this setting before the next one begins.
    ScopedTz tz("XYZ-5:30");
    Time t = Time::Now();
    EXPECT_EQ(t.offsetSeconds, 5 * 3600 + 1800);
    EXPECT_NE(t.Rfc3339().find("+05:30"), std::string::npos) << t.Rfc3339();
    EXPECT_NE(t.Display().find(" +0530 XYZ"), std::string::npos) << t.Display();
  }
  {
    ScopedTz tz("UTC0");
    Time t = Time::Now();
    EXPECT_EQ(t.offsetSeconds, 0);
    EXPECT_EQ(t.Rfc3339().back(), 'Z');
    // The bound is far above the default kZeroUnix, so it shows that the clock was really read.
    EXPECT_GT(t.unixSeconds, 1600000000);
  }
}

}  // namespace
}  // namespace types
