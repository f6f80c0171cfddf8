// Durations as the operator writes them: "30s", "2m", "1h", "500ms", "1m30s", or a bare number
// of seconds ("0.5").
#pragma once

#include <string>

#include "types/result.h"

namespace devkit::ctl {

// The longest wait a --timeout may ask for.
inline constexpr double kMaxWaitSeconds = 7 * 24 * 3600;

// The duration in seconds: positive, at most kMaxWaitSeconds. The error says what is wrong.
types::Result<double> ParseDuration(const std::string& text);

}  // namespace devkit::ctl
