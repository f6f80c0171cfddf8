// Parsing the operator's durations.
#include "devkit/ctlduration.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace devkit::ctl {

// Adds up number and unit pairs from left to right as seconds, then checks the range of the sum:
// "1h2m" gives 3600 + 120 = 3720. One bad part refuses the whole text, and the error quotes it.
types::Result<double> ParseDuration(const std::string& text) {
  const types::Error notADuration{"\"" + text + "\" is not a duration (30s, 2m, 1h, 500ms; a bare number is seconds)"};
  if (text.empty()) return notADuration;
  double total = 0;
  const char* p = text.c_str();
  while (*p != '\0') {
    // strtod would take "inf", "nan" and hex forms: only digits and one point are numbers here.
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.') return notADuration;
    char* end = nullptr;
    const double n = std::strtod(p, &end);
    if (end == p) return notADuration;
    for (const char* c = p; c < end; ++c) {
      // The first character alone is not enough: strtod reads "1e5" and may read "0x10" as one
      // number, and both are refused here at the letter.
      if (!std::isdigit(static_cast<unsigned char>(*c)) && *c != '.') return notADuration;
    }
    p = end;
    std::string_view rest(p);
    double unit = 0;
    // Tested before "m", or "500ms" would be taken as 500 minutes with an "s" left over.
    if (rest.starts_with("ms")) {
      unit = 0.001, p += 2;
    } else if (rest.starts_with("s")) {
      unit = 1, p += 1;
    } else if (rest.starts_with("m")) {
      unit = 60, p += 1;
    } else if (rest.starts_with("h")) {
      unit = 3600, p += 1;
    } else if (rest.empty() && total == 0 && p != text.c_str()) {
      unit = 1;  // a bare number
    } else {
      // "1m30" ends here: its 30 has no unit, and total is already 60.
      return notADuration;
    }
    total += n * unit;
  }
  // Written as a negation so that NaN, which compares false with everything, would be refused too.
  if (!(total > 0) || !std::isfinite(total)) return types::Error{"the duration \"" + text + "\" is not positive"};
  if (total > kMaxWaitSeconds) {
    return types::Error{fmt::format("the duration \"{}\" is {} s, {} s more than the longest wait ({} s, 7 days)", text,
                                    total, total - kMaxWaitSeconds, kMaxWaitSeconds)};
  }
  return total;
}

}  // namespace devkit::ctl
