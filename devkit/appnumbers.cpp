// The application numbers of netweaver's instances.
#include "devkit/appnumbers.h"

#include <iterator>
#include <limits>

namespace devkit {

AppNumbers::AppNumbers() { free_.emplace(1, std::numeric_limits<int64_t>::max()); }

int64_t AppNumbers::Take(const std::string& key, int64_t previous) {
  auto held = held_.find(key);
  if (held != held_.end()) return held->second;
  // Some number is always free: n held numbers leave the range above them.
  const int64_t n = previous >= 1 && rangeOf(previous) != free_.end() ? previous : free_.begin()->first;
  hold(n);
  held_.emplace(key, n);
  return n;
}

void AppNumbers::Release(const std::string& key) {
  auto held = held_.find(key);
  if (held == held_.end()) return;
  const int64_t n = held->second;
  held_.erase(held);
  // The number becomes a range of its own, joined with free neighbours.
  auto next = free_.upper_bound(n);
  int64_t first = n, last = n;
  if (next != free_.end() && n < std::numeric_limits<int64_t>::max() && next->first == n + 1) {
    last = next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin() && std::prev(next)->second == n - 1) {
    std::prev(next)->second = last;
    return;
  }
  free_.emplace_hint(next, first, last);
}

std::map<int64_t, int64_t>::iterator AppNumbers::rangeOf(int64_t n) {
  auto after = free_.upper_bound(n);
  if (after == free_.begin()) return free_.end();
  auto range = std::prev(after);
  return n <= range->second ? range : free_.end();
}

void AppNumbers::hold(int64_t n) {
  auto range = rangeOf(n);
  const int64_t first = range->first, last = range->second;
  free_.erase(range);
  if (first < n) free_.emplace(first, n - 1);
  if (n < last) free_.emplace(n + 1, last);
}

}  // namespace devkit
