// netweaver's application numbers: the lowest free one for a new instance, the earlier one kept
// when free, numbers given back reused lowest first, and any earlier number taken in one step.
#include "devkit/appnumbers.h"

#include <gtest/gtest.h>

#include <limits>

namespace devkit {
namespace {

TEST(AppNumbers, LowestFreeUnlessTheEarlierNumberIsFree) {
  AppNumbers numbers;
  struct Step {
    const char* key;
    int64_t previous;  // -1: the key gives its number back instead
    int64_t want;
  };
  const Step steps[] = {
      {"a", 0, 1},  {"b", 0, 2},  {"c", 0, 3},  {"a", 0, 1},   // a key keeps what it holds
      {"d", 7, 7},  {"e", 0, 4},  {"f", 2, 5},  {"g", -5, 6},  // an earlier number is kept only while free
      {"b", -1, 0}, {"h", 0, 2},  {"c", -1, 0}, {"d", -1, 0},  // given back, reused lowest first
      {"i", 0, 3},  {"j", 0, 7},  {"k", 0, 8},  {"a", -1, 0},
      {"e", -1, 0}, {"f", -1, 0}, {"l", 5, 5},  {"m", 0, 1},  // freed neighbours join and split again
      {"n", 0, 4},  {"o", 0, 9},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " " + std::to_string(s.previous));
    if (s.previous == -1) {
      numbers.Release(s.key);
    } else {
      EXPECT_EQ(numbers.Take(s.key, s.previous), s.want);
    }
  }
  numbers.Release("nobody");  // holds nothing: no change
  EXPECT_EQ(numbers.Take("p", 0), 10);
}

// An earlier number far above the others (a status file of an earlier run says so) costs no
// more than any other, and the numbers below it stay free.
TEST(AppNumbers, AFarEarlierNumberIsTakenInOneStep) {
  AppNumbers numbers;
  const int64_t far = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(numbers.Take("far", far), far);
  EXPECT_EQ(numbers.Take("a", 0), 1);
  EXPECT_EQ(numbers.Take("b", far), 2);
  numbers.Release("far");
  EXPECT_EQ(numbers.Take("c", far), far);
}

}  // namespace
}  // namespace devkit
