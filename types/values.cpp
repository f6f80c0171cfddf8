// Text forms of the field value types: Base64, hex, UUID, IP address and RFC 3339 time.
#include "types/values.h"

#include <ctime>
#include <algorithm>
#include <cstring>

namespace types {
namespace {

// Turns field values into text and back. The low-level writers fill a caller's buffer, do not add
// a terminating NUL and return the new end or the length, so the caller must provide enough room.
// The Append and String functions wrap them with local buffers. Parsers return an Error instead of
// a partial value. Times pass through a day count from 1970-01-01 in both directions, with the
// zone offset added for output and subtracted on input.
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for a character that is not a hex digit; callers test for a negative value before using
// the result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, so the counted year starts in March
  // and a leap day falls at its end. 1970-01-01 becomes year 1969 with day of year 306, which
  // gives 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // An era is 400 years or 146097 days. Subtracting 399 first makes the division round down for
  // negative years, so yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based year. For z = 0 the shifted value 719468
// gives era 4, doe 135080, yoe 369 and doy 306, which is 1 January of 1969 + 1.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year. The last term matters on the
  // final day of an era: for doe 146096 it keeps yoe at 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  // Undoes the year shift for January and February, so it must follow the computation of m.
  y += m <= 2;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, as it indexes the table. February has 29 days in 2000 and 28 in 1900.
unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Breaks a time into calendar fields as seen at its own offset, not in UTC and not in the
// machine's zone.
Civil civilOf(const Time& t) {
  int64_t local = t.unixSeconds + t.offsetSeconds;
  // Rounds down before 1970 too, so the seconds of the day are never negative. For local = -1 the
  // day is -1 and secs is 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs % 3600 / 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

// Fraction digits without trailing zeros, or "" for a whole second.
std::string fractionText(int32_t nanos) {
  // Besides giving whole seconds no fraction, this ensures a non-zero digit on which the trimming
  // below stops: 500000000 becomes ".500000000" and then ".5".
  if (nanos == 0) return "";
  char buf[16];
  snprintf(buf, sizeof buf, ".%09d", nanos);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

// Reads exactly n digits at pos; signs and blanks are refused. On failure out is left unchanged,
// so callers must test the result before using it.
bool parseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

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
    // At most three digits are taken, so v stays below 1000. A fourth digit is left over and then
    // fails as a missing dot or as trailing text.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      v = v * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    // "0" is accepted and "01" is not. Parts already written stay in out after a failure, so out
    // counts only when the result is true.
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
  // A leading "::" is handled before the loop, because each round there expects a group first.
  // "::" alone is the all-zero address.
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
      // The dotted tail fills two groups, so at most six may come before it. parseIpv4 must use up
      // the rest of the text, which makes the tail the end of the address.
      if (groups > 6 || !parseIpv4(s.substr(pos), out + groups * 2)) return false;
      groups += 2;
      pos = s.size();
      break;
    }
    int v = 0, n = 0;
    // Up to five digits are read so that a fifth is noticed and refused below, rather than taken
    // for the start of something else.
    while (pos < s.size() && n < 5 && hexValue(s[pos]) >= 0) {
      v = v * 16 + hexValue(s[pos]);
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
      // A second "::" is refused, as the number of zero groups for each would be ambiguous.
      if (ellipsis >= 0) return false;
      ellipsis = groups;
      ++pos;
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      return false;  // a trailing single colon
    }
  }
  if (ellipsis < 0) return groups == 8;
  // "::" has to stand for at least one zero group, so eight written groups leave no room for it.
  if (groups >= 8) return false;
  int tail = groups - ellipsis;
  int shift = 8 - groups;
  // Moves the groups after "::" to the end and then clears the gap. For "fd00::1", groups is 2,
  // ellipsis 1 and shift 6: bytes 2 and 3 go to 14 and 15, and bytes 2 to 13 become zero. The
  // ranges can overlap, hence memmove, and clearing first would destroy the tail.
  memmove(out + (ellipsis + shift) * 2, out + ellipsis * 2, static_cast<size_t>(tail) * 2);
  memset(out + ellipsis * 2, 0, static_cast<size_t>(shift) * 2);
  return true;
}

// Writes v (< 10^width) with exactly `width` digits.
char* putDigits(char* p, unsigned v, int width) {
  // Fills from the right, so short values get leading zeros; digits beyond width would be dropped.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Writes v (at most 255) in decimal without leading zeros.
char* putDecimal(char* p, unsigned v) {
  // The tens test looks at v, not at the digit, so the zero in 105 is kept.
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
    // Zeros are skipped until the first other digit, but the last digit is written regardless, so
    // group 0 gives "0" and 0x0db8 gives "db8".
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
  // An IPv4-mapped address is printed in dotted form like a 4-byte one, which matches operator==
  // treating the two as equal.
  bool mapped = a.len == 16 && b[10] == 0xff && b[11] == 0xff &&
                std::all_of(b, b + 10, [](uint8_t x) { return x == 0; });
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
    // The strict comparison keeps the first of two equally long runs, and a single zero group is
    // written as "0".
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
      // Together with the loop's own step this skips the whole run. In fd00::1 the run starts at 1
      // with length 6, so the next group written is 7.
      i += bestLen - 1;
      continue;
    }
    // No separator goes at the start or after "::", which already ends in a colon.
    if (p != buf && p[-1] != ':') *p++ = ':';
    p = putHexGroup(p, g[i]);
  }
  return static_cast<size_t>(p - buf);
}

// RFC 3339 text into buf (at least 48 bytes); gives its length.
size_t formatRfc3339(const Time& t, char* buf) {
  Civil c = civilOf(t);
  char* p = buf;
  // putDigits takes an unsigned value and a fixed width, so negative years and years above 9999 go
  // through snprintf.
  if (c.year >= 0 && c.year <= 9999) {
    p = putDigits(p, static_cast<unsigned>(c.year), 4);
  } else {
    p += snprintf(p, 24, "%04lld", static_cast<long long>(c.year));
  }
  *p++ = '-';
  p = putDigits(p, c.month, 2);
  *p++ = '-';
  p = putDigits(p, c.day, 2);
  *p++ = 'T';
  p = putDigits(p, c.hour, 2);
  *p++ = ':';
  p = putDigits(p, c.minute, 2);
  *p++ = ':';
  p = putDigits(p, c.second, 2);
  if (t.nanos != 0) {
    *p++ = '.';
    // nanos must be within 0 to 999999999. As it is not zero here, the trimming stops at a digit
    // before it reaches the dot: 120000000 gives ".12".
    p = putDigits(p, static_cast<unsigned>(t.nanos), 9);
    while (p[-1] == '0') --p;  // trailing zeros dropped
  }
  if (t.offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    // The sign is split off so that hours and minutes are computed from a positive number: -19800
    // is written as "-05:30".
    int off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    *p++ = t.offsetSeconds < 0 ? '-' : '+';
    p = putDigits(p, static_cast<unsigned>(off / 3600 % 100), 2);
    *p++ = ':';
    p = putDigits(p, static_cast<unsigned>(off % 3600 / 60), 2);
  }
  return static_cast<size_t>(p - buf);
}

}  // namespace

Bytes BytesOf(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// An absent value and an empty one both give "", so the text alone does not tell them apart.
std::string BytesText(const Bytes& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }

// Writes four characters for each three bytes or part of three and returns the position after
// them. p needs room for all of them.
char* WriteBase64(char* p, const uint8_t* data, size_t n) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    p[0] = kB64[v >> 18];
    p[1] = kB64[(v >> 12) & 63];
    p[2] = kB64[(v >> 6) & 63];
    p[3] = kB64[v & 63];
    p += 4;
  }
  if (i < n) {
    // One or two bytes are left, and the missing ones count as zero bits. The single byte 0x4d
    // gives the indexes 19 and 16, hence "TQ==".
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < n) v |= uint32_t{data[i + 1]} << 8;
    p[0] = kB64[v >> 18];
    p[1] = kB64[(v >> 12) & 63];
    p[2] = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    p[3] = '=';
    p += 4;
  }
  return p;
}

void AppendBase64(std::string& out, const uint8_t* data, size_t n) {
  size_t start = out.size();
  // The string is grown first and its data pointer taken afterwards, since resize may move the
  // buffer. Base64Length has to agree with what WriteBase64 writes.
  out.resize(start + Base64Length(n));
  WriteBase64(out.data() + start, data, n);
}

std::string Base64Encode(const uint8_t* data, size_t n) {
  std::string out;
  AppendBase64(out, data, n);
  return out;
}

namespace {

// Base64 text without line breaks.
Result<std::vector<uint8_t>> base64DecodeUnwrapped(std::string_view s) {
  // Built on the first call and shared by later ones. Entries of -1 mark characters outside the
  // alphabet, '=' among them.
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  auto at = [&](size_t i) { return static_cast<int>(table[static_cast<uint8_t>(s[i])]); };
  auto illegal = [](size_t i) { return Error{"illegal base64 data at input byte " + std::to_string(i)}; };
  // One table per position of a group of four, its six bits already in place; a character
  // outside the alphabet sets bit 24.
  static const auto shifted = [] {
    std::array<std::array<uint32_t, 256>, 4> t;
    for (auto& row : t) row.fill(1u << 24);
    for (uint32_t i = 0; i < 64; ++i) {
      uint8_t c = static_cast<uint8_t>(kB64[i]);
      t[0][c] = i << 18;
      t[1][c] = i << 12;
      t[2][c] = i << 6;
      t[3][c] = i;
    }
    return t;
  }();
  const size_t n = s.size();
  if (n % 4 != 0) return Error{"illegal base64 data: length not a multiple of 4"};
  // Sized as if there were no padding, so the loop can write without growing the vector; the end
  // of the function cuts it to the bytes written.
  std::vector<uint8_t> out(n / 4 * 3);
  uint8_t* o = out.data();
  const uint8_t* in = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0;
  // Whole groups of four, until padding or a character outside the alphabet.
  for (; i < n; i += 4) {
    uint32_t x = shifted[0][in[i]] | shifted[1][in[i + 1]] | shifted[2][in[i + 2]] | shifted[3][in[i + 3]];
    // The data takes up the low 24 bits, so one test covers all four characters. '=' sets bit 24
    // too, which sends a padded last group to the slower code below.
    if (x >> 24) break;
    o[0] = static_cast<uint8_t>(x >> 16);
    o[1] = static_cast<uint8_t>(x >> 8);
    o[2] = static_cast<uint8_t>(x);
    o += 3;
  }
  if (i < n) {
    // The padded last group, or the error.
    int v[4];
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (s[i + j] == '=') {
        // Padding is allowed only in the last two places of the final group, since one byte
        // already needs two characters.
        if (i + 4 != n || j < 2) return illegal(i + j);
        v[j] = 0;
        ++pad;
      } else {
        v[j] = at(i + j);
        // Once padding has begun, a normal character is an error, so "TQ=x" is refused at byte 3.
        if (pad > 0 || v[j] < 0) return illegal(i + j);
      }
    }
    uint32_t x = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    *o++ = static_cast<uint8_t>(x >> 16);
    // Each '=' means one byte less: "TQ==" has pad 2 and gives just 0x4d.
    if (pad < 2) *o++ = static_cast<uint8_t>(x >> 8);
    if (pad < 1) *o++ = static_cast<uint8_t>(x);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  // Line breaks are skipped, as in PEM-wrapped text.
  if (memchr(text.data(), '\n', text.size()) == nullptr && memchr(text.data(), '\r', text.size()) == nullptr) {
    return base64DecodeUnwrapped(text);
  }
  // The text is copied only when it contains line breaks. Byte positions in errors then count in
  // this copy, without the breaks.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  return base64DecodeUnwrapped(clean);
}

std::string HexSpaced(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    // The blank goes before each byte but the first, so there is none at the end: 0a and ff give
    // "0a ff".
    if (i > 0) out.push_back(' ');
    out.push_back(kHexLower[data[i] >> 4]);
    out.push_back(kHexLower[data[i] & 15]);
  }
  return out;
}

void AppendUuidText(std::string& out, const Uuid& u) {
  // 32 digits and 4 hyphens fill the buffer exactly, and it is appended by size because it has no
  // terminator.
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
  // Length decides the form: 45 and 41 are a 9-character prefix with 36 or 32 characters, and 38
  // is the hyphenated form in braces. After this chain s has 36 or 32 characters, which the
  // reading loop relies on for its bounds.
  if (s.size() == 45 || s.size() == 41) {
    std::string_view prefix = s.substr(0, 9);
    constexpr std::string_view kUrn = "urn:uuid:";
    for (size_t i = 0; i < kUrn.size(); ++i) {
      // Only letters A to Z are folded, so "URN:UUID:" matches and no other character can turn
      // into one of the prefix.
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
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (s.size() == 36 && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return Error{"invalid UUID format"};
      ++pos;
    }
    int hi = hexValue(s[pos]), lo = hexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return Error{"invalid UUID format"};
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

IpAddr IpAddr::FromBytes(const uint8_t* p, size_t n) {
  IpAddr a;
  // With another length nothing is copied and the default address is returned, so a caller sees no
  // error.
  if (n == 4 || n == 16) {
    a.len = static_cast<uint8_t>(n);
    memcpy(a.bytes.data(), p, n);
  }
  return a;
}

// A 4-byte address equals its IPv4-mapped 16-byte form: both are written the same way.
bool IpAddr::operator==(const IpAddr& o) const {
  // Only the first len bytes count; what lies beyond them in the array does not affect equality.
  if (len == o.len) return memcmp(bytes.data(), o.bytes.data(), len) == 0;
  if (len == 0 || o.len == 0) return false;
  // Lengths differ and neither is zero here, so one side is taken as the 4-byte address and the
  // other as the 16-byte one.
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
  // Empty text is not an error; it gives the default address.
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

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  // Used only for the local zone's offset at this moment, daylight saving included; the seconds
  // themselves stay in UTC.
  localtime_r(&ts.tv_sec, &tm);
  Time t;
  t.unixSeconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offsetSeconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

void AppendRfc3339(std::string& out, const Time& t) {
  char buf[64];
  out.append(buf, formatRfc3339(t, buf));
}

std::string Time::Rfc3339() const {
  char buf[64];
  return std::string(buf, formatRfc3339(*this, buf));
}

std::string Time::Display() const {
  Civil c = civilOf(*this);
  char buf[96];
  snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
           c.hour, c.minute, c.second);
  std::string out = buf;
  out += fractionText(nanos);
  int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  // buf can be reused because its text was already copied into out. This form has no colon: 19800
  // seconds gives "+0530".
  snprintf(buf, sizeof buf, " %c%02d%02d ", offsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  out += buf;
  // The zone's abbreviation: UTC for a zero offset, the local zone's name when it has this
  // offset at that moment, else the numeric offset again.
  std::string abbrev;
  if (offsetSeconds == 0) {
    abbrev = "UTC";
  } else {
    time_t tt = static_cast<time_t>(unixSeconds);
    struct tm tm;
    // The local zone's name is used only if its offset at that very time is the same, as the name
    // can change with daylight saving.
    if (localtime_r(&tt, &tm) != nullptr && tm.tm_gmtoff == offsetSeconds && tm.tm_zone != nullptr) {
      abbrev = tm.tm_zone;
    } else {
      snprintf(buf, sizeof buf, "%c%02d%02d", offsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
      abbrev = buf;
    }
  }
  return out + abbrev;
}

Result<Time> ParseRfc3339(std::string_view s) {
  auto bad = [s] { return Error{"invalid RFC 3339 time: " + std::string(s)}; };
  int year, month, day, hour, minute, second;
  // The shortest valid text is 19 characters of date and time plus "Z". Testing the size first
  // makes the fixed positions below readable.
  if (s.size() < 20 || !parseDigits(s, 0, 4, year) || s[4] != '-' || !parseDigits(s, 5, 2, month) ||
      s[7] != '-' || !parseDigits(s, 8, 2, day) || s[10] != 'T' || !parseDigits(s, 11, 2, hour) ||
      s[13] != ':' || !parseDigits(s, 14, 2, minute) || s[16] != ':' || !parseDigits(s, 17, 2, second)) {
    return bad();
  }
  // The month is checked before daysInMonth is called, because it indexes a table there. A leap
  // second, written as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100000000 and the ninth counts 1. After that scale is 0, and
      // further digits are accepted but dropped without rounding.
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!parseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !parseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The sign is read before pos moves past the six characters of the offset. "-00:00" gives 0,
    // the same as "Z".
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // The fields are local to the offset, so it is subtracted to get UTC: 1970-01-01T01:00:00+01:00
  // gives 0 + 3600 - 3600 = 0. The day count is 64-bit, which makes the whole sum 64-bit.
  t.unixSeconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                  hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  // The offset is kept beside the UTC seconds, so writing the time again shows the same local
  // hour.
  t.offsetSeconds = offset;
  return t;
}

}  // namespace types
