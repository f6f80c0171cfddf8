// Standard Base64 (RFC 4648 alphabet, '=' padding): the text of bytes, and bytes of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace types {

std::string Base64Encode(const uint8_t* data, size_t n);
// The length of the Base64 text of n bytes, and that text written at `out` (which must have room
// for it); gives the end of what was written.
constexpr size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }
char* WriteBase64(char* out, const uint8_t* data, size_t n);
inline std::string Base64Encode(const std::vector<uint8_t>& v) { return Base64Encode(v.data(), v.size()); }
// The same text as Base64Encode, appended in place (the JSON writer's form, without quotes).
void AppendBase64(std::string& out, const uint8_t* data, size_t n);
// Line breaks are skipped, as in PEM-wrapped text; anything else outside the alphabet is refused.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace types
