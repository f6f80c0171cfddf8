// Base64 text of bytes, written in place, and bytes of Base64 text.
#include "types/base64.h"

#include <array>
#include <cstring>

namespace types {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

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
  std::vector<uint8_t> out(n / 4 * 3);
  uint8_t* o = out.data();
  const uint8_t* in = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0;
  // Whole groups of four, until padding or a character outside the alphabet.
  for (; i < n; i += 4) {
    uint32_t x = shifted[0][in[i]] | shifted[1][in[i + 1]] | shifted[2][in[i + 2]] | shifted[3][in[i + 3]];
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
        if (i + 4 != n || j < 2) return illegal(i + j);
        v[j] = 0;
        ++pad;
      } else {
        v[j] = at(i + j);
        if (pad > 0 || v[j] < 0) return illegal(i + j);
      }
    }
    uint32_t x = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    *o++ = static_cast<uint8_t>(x >> 16);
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
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  return base64DecodeUnwrapped(clean);
}

}  // namespace types
