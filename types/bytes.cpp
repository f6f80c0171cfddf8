// A byte list from and to a string, and its spaced hex text.
#include "types/bytes.h"

#include "types/hexdigit.h"

namespace types {

Bytes BytesOf(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string BytesText(const Bytes& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }

std::string HexSpaced(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back(kHexLower[data[i] >> 4]);
    out.push_back(kHexLower[data[i] & 15]);
  }
  return out;
}

}  // namespace types
