// An IP address field value and its one text form, written and read here only: dotted decimal
// for IPv4 and IPv4-mapped addresses, RFC 5952 for the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "types/result.h"

namespace types {

// An IP address: absent (len 0), 4 bytes or 16 bytes.
struct IpAddr {
  uint8_t len = 0;
  std::array<uint8_t, 16> bytes{};

  bool present() const { return len != 0; }
  const uint8_t* data() const { return bytes.data(); }
  // "" when absent; dotted decimal for 4-byte and IPv4-mapped 16-byte addresses; RFC 5952 otherwise.
  std::string String() const;
  static IpAddr FromBytes(const uint8_t* p, size_t n);
  bool operator==(const IpAddr& o) const;
};
// "" gives the absent address; dotted IPv4 gives the 16-byte IPv4-mapped form.
Result<IpAddr> ParseIp(std::string_view text);

// The same text as IpAddr::String, appended in place (the JSON writer's form, without quotes).
void AppendIpText(std::string& out, const IpAddr& a);

}  // namespace types

template <>
struct fmt::formatter<types::IpAddr> : fmt::formatter<std::string_view> {
  auto format(const types::IpAddr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
