// Text forms of the field values: UUID input forms, RFC 5952 addresses, RFC 3339 times and their
// display form, Base64 and spaced hex.
#include "types/values.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace types {
namespace {

// Checks that the text forms of field values survive parsing and printing, and that refused input
// gives the exact error text. Most tests walk a table of cases: they parse or build a value, print
// it back and compare. ASSERT guards the steps that dereference a result, while EXPECT lets the
// remaining cases run. The tests whose result depends on the local zone first set TZ through a
// scoped guard, so the machine's own zone does not matter.
constexpr const char* kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(Uuid, AcceptsTheFiveFormsInEitherCase) {
  const char* forms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7b8109DAD11d180b400C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
      "urn:uuid:6BA7B8109DAD11D180B400C04FD430C8",
  };
  for (const char* f : forms) {
    Result<Uuid> u = ParseUuid(f);
    // The error text is only evaluated when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(u.ok()) << f << ": " << u.error().text;
    EXPECT_EQ(u->String(), kCanonical) << f;
  }
}

TEST(Uuid, RefusesOtherTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Length is judged before content. The text in square brackets has 38 characters, as a braced
  // UUID does, so it fails on format, while braces around 32 digits make 34, which fits no form.
  // The \x1a case differs from ':' (0x3a) only in bit 0x20, so a prefix comparison that folds case
  // by setting that bit would wrongly accept it. The last case is 9 + 36 characters long and gets
  // past the prefix, then fails on its braces.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},   // hyphen out of place
      {"6ba7b810-9dad-11d1-80b4+00c04fd430c8", "invalid UUID format"},   // not a hyphen
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},   // not hex
      {"6ba7b8109dad11d180b400c04fd430cx", "invalid UUID format"},
      {"[6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "invalid UUID format"},
      {"{6ba7b8109dad11d180b400c04fd430c8}", "invalid UUID length: 34"},  // braces need hyphens
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: urn:uuix:"},
      {"urn\x1auuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: urn\x1auuid:"},
      {"urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430}", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    Result<Uuid> u = ParseUuid(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(u.error().text, c.error) << c.text;
  }
}

TEST(Uuid, CanonicalOutputIsLowerCase) {
  Uuid u;
  // The bytes run from a0 to af, so each has a letter digit to show its case, and a swapped or
  // misplaced byte would show in the text.
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(u.String(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  EXPECT_EQ(Uuid{}.String(), "00000000-0000-0000-0000-000000000000");
}

// Builds a 16-byte address from its groups, high byte first: 0x2001 becomes 20 01. Groups left out
// at the end stay zero, so {0xfe80} is fe80:: and {} is "::", which is present, unlike IpAddr{}.
// At most eight groups fit in the buffer.
IpAddr ip16(std::initializer_list<uint16_t> groups) {
  uint8_t b[16] = {};
  int i = 0;
  for (uint16_t g : groups) {
    b[i++] = static_cast<uint8_t>(g >> 8);
    b[i++] = static_cast<uint8_t>(g);
  }
  return IpAddr::FromBytes(b, 16);
}

TEST(IpAddr, TextFormOfRfc5952) {
  const uint8_t v4[4] = {192, 0, 2, 1};
  struct Case {
    IpAddr addr;
    const char* text;
  };
  const Case cases[] = {
      {IpAddr{}, ""},
      {IpAddr::FromBytes(v4, 4), "192.0.2.1"},
      {ip16({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "192.0.2.1"},  // IPv4-mapped: dotted
      {ip16({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304"},     // not mapped: inet_ntop says ::1.2.3.4
      {ip16({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}), "::ffff:0:102:304"},
      {ip16({}), "::"},
      {ip16({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {ip16({0xfe80}), "fe80::"},
      {ip16({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {ip16({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},  // tie: the first run
      {ip16({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},          // the longest run
      {ip16({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {ip16({0x2001, 0xdb8, 0xabcd, 0x12, 0xffff, 0xa, 0xb, 0xc}), "2001:db8:abcd:12:ffff:a:b:c"},
      {ip16({0xfd12, 0x3456, 0x789a, 0, 0, 0, 0, 0}), "fd12:3456:789a::"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.addr.String(), c.text);
    Result<IpAddr> back = ParseIp(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->String(), c.text);
    // The 4-byte case comes back from the parser in 16-byte mapped form, so this holds only
    // because operator== treats the two forms as equal; comparing len and bytes directly would
    // fail here.
    EXPECT_TRUE(*back == c.addr) << c.text;
  }
}

TEST(IpAddr, ParsesLongFormsToTheShortOne) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A "::" may stand for a single zero group on input, but output writes that group as 0, as in
  // 1:2:3:4:5:6:7:0. The mapped address in hex gives the same dotted text: a01 is 10.1 and 203 is
  // 2.3.
  const Case cases[] = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::FFFF:a01:203", "10.1.2.3"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
  };
  for (const Case& c : cases) {
    Result<IpAddr> a = ParseIp(c.in);
    ASSERT_TRUE(a.ok()) << c.in;
    EXPECT_EQ(a->String(), c.out) << c.in;
  }
}

TEST(IpAddr, RefusesInvalidText) {
  const char* bad[] = {"1.2.3",           "256.1.1.1",   "01.2.3.4",       "1.2.3.4.",     " 1.2.3.4",
                       "1:2:3:4:5:6:7:8:9", "1::2::3",   "12345::",        "::g",          "1:2:3:4:5:6:7",
                       ":1",              "1:",          "fe80::1%eth0",   "1::2:3:4:5:6:7:8", "::1.2.3",
                       "1.2.3.4::",       "localhost",   ":::"};
  for (const char* b : bad) {
    Result<IpAddr> a = ParseIp(b);
    ASSERT_FALSE(a.ok()) << b << " gave " << a->String();
    EXPECT_EQ(a.error().text, std::string("invalid IP address: ") + b);
  }
}

TEST(IpAddr, FourBytesEqualTheirMappedForm) {
  const uint8_t v4[4] = {10, 0, 0, 1};
  IpAddr a = IpAddr::FromBytes(v4, 4);
  EXPECT_TRUE(a == *ParseIp("10.0.0.1"));
  EXPECT_FALSE(a == *ParseIp("10.0.0.2"));
  EXPECT_FALSE(a == *ParseIp("::a00:1"));  // IPv4-compatible is not the same address
  EXPECT_FALSE(a == IpAddr{});
  EXPECT_TRUE(IpAddr{} == *ParseIp(""));
}

TEST(Time, Rfc3339RoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.123456789Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.120Z", "2006-01-02T15:04:05.12Z"},           // trailing zeros dropped
      {"2006-01-02T15:04:05.000000000Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.000000001Z", "2006-01-02T15:04:05.000000001Z"},
      {"2006-01-02T15:04:05.1234567891Z", "2006-01-02T15:04:05.123456789Z"},  // at most nine digits
      {"2006-01-02T15:04:05+07:00", "2006-01-02T15:04:05+07:00"},         // the offset is kept
      {"2006-01-02T15:04:05.5-07:30", "2006-01-02T15:04:05.5-07:30"},
      {"2006-01-02T15:04:05+00:00", "2006-01-02T15:04:05Z"},
      {"2024-02-29T23:59:59-12:00", "2024-02-29T23:59:59-12:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRfc3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().text;
    EXPECT_EQ(t->Rfc3339(), c.out) << c.in;
  }
}

// The offset is subtracted from the written clock time: 01:00 at +01:00 is 3600 - 3600 = 0, and
// 19:00 on the day before at -05:00 is -18000 + 18000 = 0.
TEST(Time, ParsedOffsetGivesTheSameInstant) {
  Time a = *ParseRfc3339("1970-01-01T01:00:00+01:00");
  EXPECT_EQ(a.unixSeconds, 0);
  EXPECT_EQ(a.offsetSeconds, 3600);
  Time b = *ParseRfc3339("1969-12-31T19:00:00.25-05:00");
  EXPECT_EQ(b.unixSeconds, 0);
  // Fraction digits count from the left, so .25 is a quarter of a second and not 25 nanoseconds.
  EXPECT_EQ(b.nanos, 250000000);
  EXPECT_FALSE(a == b);  // same instant, another offset: written differently
}

TEST(Time, ZeroTime) {
  // A default Time is the first instant of year 1, not the Unix epoch, so unixSeconds == 0 is an
  // ordinary time.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(*ParseRfc3339("0001-01-01T00:00:00Z") == zero);
  // A fraction alone is enough to make a time non-zero, since IsZero also looks at nanos.
  EXPECT_FALSE(ParseRfc3339("0001-01-01T00:00:00.1Z")->IsZero());
}

TEST(Time, RefusesInvalidText) {
  // The shape is strict: a capital T, two-digit fields, a four-digit year and an offset with a
  // colon. Ranges are checked too: 2023 has no 29 February, and second 60 is refused, so a leap
  // second cannot be read.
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
    EXPECT_EQ(t.error().text, std::string("invalid RFC 3339 time: ") + b);
  }
}

// Sets TZ for the scope of one test (a POSIX rule, so no zone database is needed).
class ScopedTz {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv gave. tzset
  // then makes the C library take up the new rule.
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A TZ that was not set is removed again rather than set to "", because the C library treats an
  // empty TZ differently from a missing one.
  ~ScopedTz() {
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
  // POSIX writes offsets west of UTC as positive, so CET-1 is one hour east. Summer time runs from
  // the last Sunday of March to the last Sunday of October, so the local offset is +01:00 in the
  // January cases and +02:00 in the July one. That is why +02:00 gets the name CEST in July but
  // only its number in January.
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
  };
  for (const Case& c : cases) {
    Time t = *ParseRfc3339(c.rfc3339);
    EXPECT_EQ(t.Display(), c.display) << c.rfc3339;
    // The fmt formatter must give the display form, not the RFC 3339 one.
    EXPECT_EQ(fmt::format("{}", t), c.display);
  }
}

TEST(Time, NowCarriesTheLocalOffset) {
  {
    // Again the sign is reversed: XYZ-5:30 lies east of UTC, giving 19800 seconds. The enclosing
    // block restores TZ before the next guard saves it.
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
    // Rules out the zero time and a clock that counts from boot instead of the Unix epoch.
    EXPECT_GT(t.unixSeconds, 1600000000);
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // The bytes fb ff fe split into the six-bit values 62, 63, 63, 62, which covers both '+' and
  // '/'. Strings with zero bytes need an explicit length, or they would end at the first one.
  // Sixty bytes divide evenly by three, giving 80 characters without padding.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xfb\xff\xfe", 3), "+//+"},
      {std::string("\0\0", 2), "AAA="},
      {std::string(60, '\xff'), "////////////////////////////////////////////////////////////////////////////////"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> v(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(Base64Encode(v), c.text);
    Result<std::vector<uint8_t>> back = Base64Decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, v) << c.text;
  }
}

TEST(Base64, SkipsLineBreaks) {
  EXPECT_EQ(*Base64Decode("Zm9v\nYg==\n"), (std::vector<uint8_t>{'f', 'o', 'o', 'b'}));
  EXPECT_EQ(*Base64Decode("Zm\r\n9v"), (std::vector<uint8_t>{'f', 'o', 'o'}));
  // Line breaks are not counted in the reported position: '!' stands at index 5 of the text, but
  // at 4 once the newline is left out.
  EXPECT_EQ(Base64Decode("Zm9v\n!A==").error().text, "illegal base64 data at input byte 4");
}

// Standard Base64 with padding says nothing of the unused low bits of a padded last group; like
// common decoders (and the peers' writers, whose output always has them zero) they are accepted.
TEST(Base64, AcceptsStrayBitsInThePaddedLastGroup) {
  // A is 0 and B is 1, so "AB==" holds the bits 000000 000001. The first eight make the byte 0 and
  // the last four, 0001, are dropped. In "AAB=" two bits are left over in the same way.
  EXPECT_EQ(*Base64Decode("AB=="), (std::vector<uint8_t>{0}));
  EXPECT_EQ(*Base64Decode("AAB="), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(Base64Encode(*Base64Decode("AB==")), "AA==");  // written back in the canonical form
}

TEST(Base64, RefusesInvalidText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The position names the first character that cannot stand where it does: in "Z===" padding
  // comes after one digit, although a group needs at least two; in "Zg==Zg==" padding appears
  // before the last group; in "Zg=A" a digit follows padding.
  const Case cases[] = {
      {"Zg=", "illegal base64 data: length not a multiple of 4"},
      {"Zm9", "illegal base64 data: length not a multiple of 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Zm-_", "illegal base64 data at input byte 2"},  // URL alphabet
      {"Zg=A", "illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    Result<std::vector<uint8_t>> b = Base64Decode(c.text);
    ASSERT_FALSE(b.ok()) << c.text;
    EXPECT_EQ(b.error().text, c.error) << c.text;
  }
}

TEST(HexSpaced, TwoLowerCaseDigitsSeparatedByBlanks) {
  EXPECT_EQ(HexSpaced(std::vector<uint8_t>{0xfd, 0x01, 0xab}), "fd 01 ab");
  // An empty list gives no text and no stray blank, since blanks only stand between bytes.
  EXPECT_EQ(HexSpaced(std::vector<uint8_t>{}), "");
  EXPECT_EQ(HexSpaced(std::vector<uint8_t>{0}), "00");
}

}  // namespace
}  // namespace types
