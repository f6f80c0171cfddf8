// Back-off delays and the progress rewrite bound of the fetcher.
#include "devkit/fetchpolicy.h"

#include <algorithm>

namespace devkit {

std::chrono::milliseconds RetryDelay(int64_t retriesMade, int64_t retryAfterSeconds, double unit) {
  using std::chrono::milliseconds;
  milliseconds full = kRetryFirstDelay;
  for (int64_t i = 0; i < retriesMade && full < kRetryMaxDelay; ++i) full *= 2;
  full = std::min(full, kRetryMaxDelay);
  unit = std::clamp(unit, 0.0, 1.0);
  const int64_t half = full.count() / 2;
  milliseconds delay(half + static_cast<int64_t>(static_cast<double>(half) * unit));
  // Retry-After is a lower bound (seconds, compared before they are multiplied); a server that
  // asks for 0 still gets the back-off, so a broken one is not asked in a tight loop.
  if (retryAfterSeconds >= kRetryMaxDelay.count() / 1000) return kRetryMaxDelay;
  if (retryAfterSeconds > 0) delay = std::max(delay, milliseconds(retryAfterSeconds * 1000));
  return delay;
}

bool ProgressWorthPublishing(const PublishedProgress& last, const PublishedProgress& now) {
  if (now.expected != last.expected) return true;
  if (now.bytes <= last.bytes) return false;
  const uint64_t grown = now.bytes - last.bytes;
  if (now.expected == 0) return grown >= kProgressStepBytes;
  return grown >= now.expected / 100 * kProgressStepPercent || now.bytes == now.expected;
}

}  // namespace devkit
