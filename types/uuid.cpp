// The canonical text of a UUID, and a UUID of any of its accepted input forms.
#include "types/uuid.h"

#include "types/hexdigit.h"

namespace types {

// Converts between the 16 bytes of a UUID and its text. ParseUuid picks the input form by length,
// strips a URN prefix or braces, and reads the remaining 32 or 36 characters in one loop.
// AppendUuidText writes the hyphenated form, and String wraps it.
void AppendUuidText(std::string& out, const Uuid& u) {
  char buf[36];
  char* p = buf;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHexLower[u.bytes[i] >> 4];
    *p++ = kHexLower[u.bytes[i] & 15];
  }
  out.append(buf, sizeof buf);
}

std::string Uuid::String() const {
  std::string out;
  AppendUuidText(out, *this);
  return out;
}

Result<Uuid> ParseUuid(std::string_view s) {
  if (s.size() == 45 || s.size() == 41) {
    std::string_view prefix = s.substr(0, 9);
    constexpr std::string_view kUrn = "urn:uuid:";
    for (size_t i = 0; i < kUrn.size(); ++i) {
      char c = prefix[i] >= 'A' && prefix[i] <= 'Z' ? static_cast<char>(prefix[i] - 'A' + 'a') : prefix[i];
      if (c != kUrn[i]) return Error{"invalid urn prefix: " + std::string(prefix)};
    }
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return Error{"invalid UUID format"};
    s = s.substr(1, 36);
  } else if (s.size() != 36 && s.size() != 32) {
    return Error{"invalid UUID length: " + std::to_string(s.size())};
  }
  Uuid u;
  // Hyphens are expected only in the 36-character form, before bytes 4, 6, 8 and 10. So pos ends
  // exactly at 36 or 32 and the pair read below stays inside s.
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (s.size() == 36 && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return Error{"invalid UUID format"};
      ++pos;
    }
    int hi = HexValue(s[pos]), lo = HexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return Error{"invalid UUID format"};
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

}  // namespace types
