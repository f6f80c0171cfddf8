// The spaced hex text of bytes.
#include "types/bytes.h"

#include <gtest/gtest.h>

namespace types {
namespace {

TEST(HexSpaced, TwoLowerCaseDigitsSeparatedByBlanks) {
  EXPECT_EQ(HexSpaced(std::vector<uint8_t>{0xfd, 0x01, 0xab}), "fd 01 ab");
  EXPECT_EQ(HexSpaced(std::vector<uint8_t>{}), "");
  EXPECT_EQ(HexSpaced(std::vector<uint8_t>{0}), "00");
}

}  // namespace
}  // namespace types
