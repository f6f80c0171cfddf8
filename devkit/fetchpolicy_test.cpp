// The fetcher's back-off and its bound on progress rewrites.
#include "devkit/fetchpolicy.h"

#include <gtest/gtest.h>

namespace devkit {
namespace {

using std::chrono::milliseconds;

TEST(RetryDelay, DoublesWithJitterUpToTheCapAndHonoursRetryAfter) {
  struct Case {
    int64_t retries, retryAfter;
    double unit;
    milliseconds want;
  };
  const milliseconds cap = kRetryMaxDelay;
  for (const Case& c : std::vector<Case>{
           {0, -1, 0.0, kRetryFirstDelay / 2},
           {0, -1, 0.999999, kRetryFirstDelay - milliseconds(1)},
           {3, -1, 0.0, kRetryFirstDelay * 4},  // half of 8 times the first delay
           {40, -1, 0.0, cap / 2},              // doubling stops at the cap
           {1000000, -1, 1.0, cap},             // however many retries were made
           {0, 10, 0.0, milliseconds(10000)},   // Retry-After lengthens the wait
           {5, 1, 0.0, kRetryFirstDelay * 16},  // but never shortens the back-off
           {0, 0, 0.0, kRetryFirstDelay / 2},   // Retry-After: 0 still waits
           {0, int64_t{1} << 62, 0.0, cap},     // an absurd wish is capped, without overflow
       }) {
    EXPECT_EQ(RetryDelay(c.retries, c.retryAfter, c.unit), c.want)
        << c.retries << " retries, Retry-After " << c.retryAfter << ", unit " << c.unit;
  }
}

TEST(ProgressWorthPublishing, EveryFewPercentOrWhenTheSizeBecomesKnown) {
  const uint64_t total = 1000000;
  const uint64_t step = total / 100 * kProgressStepPercent;
  EXPECT_TRUE(ProgressWorthPublishing({0, 0}, {10, total}));  // the size became known
  EXPECT_FALSE(ProgressWorthPublishing({0, total}, {step - 1, total}));
  EXPECT_TRUE(ProgressWorthPublishing({0, total}, {step, total}));
  EXPECT_TRUE(ProgressWorthPublishing({total - 1, total}, {total, total}));  // the last byte
  EXPECT_FALSE(ProgressWorthPublishing({5, total}, {5, total}));
  EXPECT_FALSE(ProgressWorthPublishing({0, 0}, {kProgressStepBytes - 1, 0}));
  EXPECT_TRUE(ProgressWorthPublishing({0, 0}, {kProgressStepBytes, 0}));
}

}  // namespace
}  // namespace devkit
