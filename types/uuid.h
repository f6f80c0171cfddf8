// A UUID field value: its canonical text and the input forms it is read from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "types/result.h"

namespace types {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  std::string String() const;  // canonical: 36 characters, lower-case hex
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};
// Accepts the canonical form, 32 hex digits, {canonical}, urn:uuid: + 32 or 36; either case.
Result<Uuid> ParseUuid(std::string_view text);

// The same text as Uuid::String, appended in place (the JSON writer's form, without quotes).
void AppendUuidText(std::string& out, const Uuid& u);

}  // namespace types

template <>
struct fmt::formatter<types::Uuid> : fmt::formatter<std::string_view> {
  auto format(const types::Uuid& u, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
