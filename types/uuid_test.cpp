// The UUID input forms and the canonical text.
#include "types/uuid.h"

#include <gtest/gtest.h>

namespace types {
namespace {

// Checks ParseUuid from both sides: accepted spellings must all come back as one canonical text
// through String, and refused ones must give an exact error text. The last test builds a UUID from
// bytes, so the output is checked without the parser.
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
    // Stops at the first refused form, since u holds no value to compare after an error.
    ASSERT_TRUE(u.ok()) << f << ": " << u.error().text;
    EXPECT_EQ(u->String(), kCanonical) << f;
  }
}

TEST(Uuid, RefusesOtherTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The error depends on the stage that refuses. Length is judged first, so braces around 32
  // digits fail as length 34. The URN text with braces inside is 9 + 36 = 45 long, so it passes
  // the length and prefix checks and fails at '{' as a hex digit.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},  // hyphen out of place
      {"6ba7b810-9dad-11d1-80b4+00c04fd430c8", "invalid UUID format"},  // not a hyphen
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},  // not hex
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
  // The bytes run from a0 to af, all different, so a swapped byte or a misplaced hyphen changes
  // the text.
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(u.String(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  EXPECT_EQ(Uuid{}.String(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace types
