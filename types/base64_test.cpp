// Standard Base64 with padding: round trips, line breaks, and refused texts.
#include "types/base64.h"

#include <gtest/gtest.h>

namespace types {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    const char* text;
  };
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
  EXPECT_EQ(Base64Decode("Zm9v\n!A==").error().text, "illegal base64 data at input byte 4");
}

// Standard Base64 with padding says nothing of the unused low bits of a padded last group; like
// common decoders (and the peers' writers, whose output always has them zero) they are accepted.
TEST(Base64, AcceptsStrayBitsInThePaddedLastGroup) {
  EXPECT_EQ(*Base64Decode("AB=="), (std::vector<uint8_t>{0}));
  EXPECT_EQ(*Base64Decode("AAB="), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(Base64Encode(*Base64Decode("AB==")), "AA==");  // written back in the canonical form
}

TEST(Base64, RefusesInvalidText) {
  struct Case {
    const char* text;
    const char* error;
  };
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

}  // namespace
}  // namespace types
