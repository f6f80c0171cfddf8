// Value types of record fields: UUID, IP address, time, byte list; their text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "types/result.h"

namespace types {

// A byte list keeps absent (nullopt, JSON null) apart from empty (JSON "").
using Bytes = std::optional<std::vector<uint8_t>>;

// A list keeps absent (nullopt, JSON null) apart from empty (JSON []).
template <class T>
using List = std::optional<std::vector<T>>;

Bytes BytesOf(std::string_view text);
std::string BytesText(const Bytes& b);  // the bytes as a string ("" when absent)

// Standard Base64 (RFC 4648 alphabet, '=' padding).
std::string Base64Encode(const uint8_t* data, size_t n);
// The length of the Base64 text of n bytes, and that text written at `out` (which must have room
// for it); gives the end of what was written.
constexpr size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }
char* WriteBase64(char* out, const uint8_t* data, size_t n);
inline std::string Base64Encode(const std::vector<uint8_t>& v) { return Base64Encode(v.data(), v.size()); }
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// Bytes as two-digit lower-case hex separated by blanks ("fd 12 ab").
std::string HexSpaced(const uint8_t* data, size_t n);
inline std::string HexSpaced(const std::vector<uint8_t>& v) { return HexSpaced(v.data(), v.size()); }

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  std::string String() const;  // canonical: 36 characters, lower-case hex
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};
// Accepts the canonical form, 32 hex digits, {canonical}, urn:uuid: + 32 or 36; either case.
Result<Uuid> ParseUuid(std::string_view text);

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
Result<Time> ParseRfc3339(std::string_view text);

// The same texts as Base64Encode, Uuid::String, IpAddr::String and Time::Rfc3339, appended in
// place (the JSON writer's form, without quotes).
void AppendBase64(std::string& out, const uint8_t* data, size_t n);
void AppendUuidText(std::string& out, const Uuid& u);
void AppendIpText(std::string& out, const IpAddr& a);
void AppendRfc3339(std::string& out, const Time& t);

}  // namespace types

template <>
struct fmt::formatter<types::Uuid> : fmt::formatter<std::string_view> {
  auto format(const types::Uuid& u, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
template <>
struct fmt::formatter<types::IpAddr> : fmt::formatter<std::string_view> {
  auto format(const types::IpAddr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<types::Time> : fmt::formatter<std::string_view> {
  auto format(const types::Time& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.Display(), ctx);
  }
};
