// The hex digits that the UUID, IP address and spaced-hex texts share: lower case out, either case in.
#pragma once

namespace types {

inline constexpr char kHexLower[] = "0123456789abcdef";

// The value of one hex digit of either case, or -1 for any other character.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace types
