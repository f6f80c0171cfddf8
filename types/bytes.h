// A byte list field and its texts: the bytes as a string, and as spaced hex for diagnostic lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/list.h"

namespace types {

// A byte list keeps absent (nullopt, JSON null) apart from empty (JSON "").
using Bytes = List<uint8_t>;

Bytes BytesOf(std::string_view text);
std::string BytesText(const Bytes& b);  // the bytes as a string ("" when absent)

// Bytes as two-digit lower-case hex separated by blanks ("fd 12 ab").
std::string HexSpaced(const uint8_t* data, size_t n);
inline std::string HexSpaced(const std::vector<uint8_t>& v) { return HexSpaced(v.data(), v.size()); }

}  // namespace types
