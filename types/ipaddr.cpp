// The text of an IP address, and an address of its text.
#include "types/ipaddr.h"

#include <algorithm>
#include <cstring>

#include "types/hexdigit.h"

namespace types {
namespace {

// Dotted decimal into 4 bytes; no leading zeros, each part at most 255.
bool parseIpv4(std::string_view s, uint8_t* out) {
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    int v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      v = v * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return pos == s.size();
}

// RFC 4291 text (with "::" and an optional dotted tail) into 16 bytes.
bool parseIpv6(std::string_view s, uint8_t* out) {
  memset(out, 0, 16);
  int groups = 0;     // 16-bit groups written
  int ellipsis = -1;  // group index where "::" stands
  size_t pos = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == s.size()) return true;
  }
  const size_t dot = s.find('.');
  while (pos < s.size()) {
    if (groups >= 8) return false;
    // An embedded IPv4 address may end the text: the first dot comes before the next colon.
    if (dot != std::string_view::npos && dot >= pos && s.find(':', pos) > dot) {
      if (groups > 6 || !parseIpv4(s.substr(pos), out + groups * 2)) return false;
      groups += 2;
      pos = s.size();
      break;
    }
    int v = 0, n = 0;
    while (pos < s.size() && n < 5 && HexValue(s[pos]) >= 0) {
      v = v * 16 + HexValue(s[pos]);
      ++pos;
      ++n;
    }
    if (n == 0 || n > 4) return false;
    out[groups * 2] = static_cast<uint8_t>(v >> 8);
    out[groups * 2 + 1] = static_cast<uint8_t>(v);
    ++groups;
    if (pos == s.size()) break;
    if (s[pos] != ':') return false;
    ++pos;
    if (pos < s.size() && s[pos] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = groups;
      ++pos;
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      return false;  // a trailing single colon
    }
  }
  if (ellipsis < 0) return groups == 8;
  if (groups >= 8) return false;
  int tail = groups - ellipsis;
  int shift = 8 - groups;
  memmove(out + (ellipsis + shift) * 2, out + ellipsis * 2, static_cast<size_t>(tail) * 2);
  memset(out + ellipsis * 2, 0, static_cast<size_t>(shift) * 2);
  return true;
}

// Writes v (at most 255) in decimal without leading zeros.
char* putDecimal(char* p, unsigned v) {
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// Writes a 16-bit group in lower-case hex without leading zeros.
char* putHexGroup(char* p, unsigned g) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (g >> shift) & 15;
    if (d != 0 || started || shift == 0) {
      *p++ = kHexLower[d];
      started = true;
    }
  }
  return p;
}

// The text of an address into buf (at least 40 bytes); gives its length.
size_t formatIp(const IpAddr& a, char* buf) {
  const uint8_t* b = a.bytes.data();
  char* p = buf;
  if (a.len == 0) return 0;
  bool mapped =
      a.len == 16 && b[10] == 0xff && b[11] == 0xff && std::all_of(b, b + 10, [](uint8_t x) { return x == 0; });
  if (a.len == 4 || mapped) {
    const uint8_t* v = a.len == 4 ? b : b + 12;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *p++ = '.';
      p = putDecimal(p, v[i]);
    }
    return static_cast<size_t>(p - buf);
  }
  if (a.len != 16) {
    *p++ = '?';
    return 1;
  }
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::"; the first one wins a tie.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      i += bestLen - 1;
      continue;
    }
    if (p != buf && p[-1] != ':') *p++ = ':';
    p = putHexGroup(p, g[i]);
  }
  return static_cast<size_t>(p - buf);
}

}  // namespace

IpAddr IpAddr::FromBytes(const uint8_t* p, size_t n) {
  IpAddr a;
  if (n == 4 || n == 16) {
    a.len = static_cast<uint8_t>(n);
    memcpy(a.bytes.data(), p, n);
  }
  return a;
}

// A 4-byte address equals its IPv4-mapped 16-byte form: both are written the same way.
bool IpAddr::operator==(const IpAddr& o) const {
  if (len == o.len) return memcmp(bytes.data(), o.bytes.data(), len) == 0;
  if (len == 0 || o.len == 0) return false;
  const IpAddr& v4 = len == 4 ? *this : o;
  const IpAddr& v6 = len == 4 ? o : *this;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(v6.bytes.data(), kMappedPrefix, 12) == 0 && memcmp(v6.bytes.data() + 12, v4.bytes.data(), 4) == 0;
}

void AppendIpText(std::string& out, const IpAddr& a) {
  char buf[48];
  out.append(buf, formatIp(a, buf));
}

std::string IpAddr::String() const {
  char buf[48];
  return std::string(buf, formatIp(*this, buf));
}

Result<IpAddr> ParseIp(std::string_view text) {
  IpAddr a;
  if (text.empty()) return a;
  a.len = 16;
  bool ok;
  if (text.find(':') == std::string_view::npos) {
    a.bytes[10] = 0xff;  // dotted text gives the IPv4-mapped form
    a.bytes[11] = 0xff;
    ok = parseIpv4(text, a.bytes.data() + 12);
  } else {
    ok = parseIpv6(text, a.bytes.data());
  }
  if (!ok) return Error{"invalid IP address: " + std::string(text)};
  return a;
}

}  // namespace types
