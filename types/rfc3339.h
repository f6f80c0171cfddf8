// A time field value with the zone offset it was taken in: its RFC 3339 text (the record form)
// and its display text (the form of diagnostic lines).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "types/result.h"

namespace types {

// A moment with the zone offset it was taken in. The zero time is 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unixSeconds = kZeroUnix;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;  // east of UTC

  bool IsZero() const { return unixSeconds == kZeroUnix && nanos == 0; }
  static Time Now();  // the clock, with the local zone's offset
  std::string Rfc3339() const;
  // "2006-01-02 15:04:05.999999999 -0700 MST": fraction only when not zero, zone abbreviation last.
  std::string Display() const;
  bool operator==(const Time& o) const {
    return unixSeconds == o.unixSeconds && nanos == o.nanos && offsetSeconds == o.offsetSeconds;
  }
};
// Up to nine fraction digits are kept (more are read and dropped); the offset is kept as given.
Result<Time> ParseRfc3339(std::string_view text);

// The same text as Time::Rfc3339, appended in place (the JSON writer's form, without quotes).
void AppendRfc3339(std::string& out, const Time& t);

}  // namespace types

template <>
struct fmt::formatter<types::Time> : fmt::formatter<std::string_view> {
  auto format(const types::Time& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.Display(), ctx);
  }
};
