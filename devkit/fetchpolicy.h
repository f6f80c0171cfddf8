// When the fetcher tries a failed download again, and when it rewrites the status of a running
// one: every rewrite wakes appsteward, so progress is published at a bounded rate.
#pragma once

#include <chrono>
#include <cstdint>

namespace devkit {

// Back-off between attempts: the first retry waits about kRetryFirstDelay, each further one
// twice as long, never more than kRetryMaxDelay; a server's Retry-After lengthens the wait up to
// the same cap. The jitter takes each delay at random between half of it and all of it, so devices
// that lost one server together do not all come back at once.
inline constexpr std::chrono::milliseconds kRetryFirstDelay{1000};
inline constexpr std::chrono::milliseconds kRetryMaxDelay{300000};

// `retriesMade` retries have been made since the last success; `retryAfterSeconds` is the
// server's wish or -1; `unit` is a random number in [0, 1).
std::chrono::milliseconds RetryDelay(int64_t retriesMade, int64_t retryAfterSeconds, double unit);

// A running download's status is rewritten at most once per kProgressInterval, and only when
// the bytes grew by kProgressStepPercent of the expected size (kProgressStepBytes while the size
// is unknown) or the expected size changed: at most about 100 / kProgressStepPercent rewrites
// per attempt.
inline constexpr std::chrono::milliseconds kProgressInterval{1000};
inline constexpr uint64_t kProgressStepPercent = 5;
inline constexpr uint64_t kProgressStepBytes = 4 << 20;

struct PublishedProgress {
  uint64_t bytes = 0;
  uint64_t expected = 0;
};
bool ProgressWorthPublishing(const PublishedProgress& last, const PublishedProgress& now);

}  // namespace devkit
