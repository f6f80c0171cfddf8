// The words of unknown-key refusals and the nearest known key.
#include "devkit/ctlkeys.h"

#include <algorithm>
#include <cctype>

namespace devkit::ctl {
namespace {

// Edits (insert, delete, replace, swap of neighbours) from a to b; a change of letter case
// alone costs nothing, so "activate" is next to "Activate".
size_t editDistance(std::string_view a, std::string_view b) {
  auto same = [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  };
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string ClosestKey(std::string_view key, const std::vector<std::string_view>& known) {
  // A typo changes a few letters; a key farther than this from every known key is no typo.
  const size_t nearEnough = std::max<size_t>(2, key.size() / 3);
  std::string best;
  size_t bestDistance = nearEnough + 1;
  for (std::string_view k : known) {
    size_t d = editDistance(key, k);
    if (d < bestDistance) {
      bestDistance = d;
      best = std::string(k);
    }
  }
  return best;
}

std::string DescribeUnknownKey(const UnknownKey& unknown) {
  std::string text = "unknown field " + unknown.key + " at " + unknown.at;
  if (!unknown.closest.empty()) return text + "; did you mean " + unknown.closest + "?";
  text += "; known fields there:";
  for (size_t i = 0; i < unknown.known.size(); ++i) text += (i == 0 ? " " : ", ") + std::string(unknown.known[i]);
  return text;
}

}  // namespace devkit::ctl
