// PEM text (RFC 7468): encoding one block, and finding the first block in a text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keymint {

// "-----BEGIN <type>-----\n", the Base64 of `der` in lines of 64 characters, "-----END <type>-----\n".
std::string PemEncode(std::string_view type, std::span<const uint8_t> der);

struct PemBlock {
  std::string type;
  std::vector<uint8_t> bytes;
};

// The first well-formed block of `text`; text before it and malformed candidates are skipped.
// Headers ("Name: value" lines up to an empty line) are skipped.
std::optional<PemBlock> PemDecodeFirst(std::string_view text);

}  // namespace keymint
