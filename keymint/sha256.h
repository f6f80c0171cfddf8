// SHA-256 over one or more byte ranges, through OpenSSL's direct digest functions (the generic
// EVP digests look up an implementation on every call).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace keymint {

std::array<uint8_t, 32> Sha256(std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace keymint
