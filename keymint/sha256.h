// SHA-256 over one or more byte ranges, through OpenSSL's EVP digests: the implementation is
// fetched once and each thread reuses one digest context, so a hash costs no look-up.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

struct evp_md_st;

namespace keymint {

std::array<uint8_t, 32> Sha256(std::initializer_list<std::span<const uint8_t>> parts);

// The fetched SHA-256 implementation (the signatures use it too). Ends the program when OpenSSL
// has none: nothing keymint makes can be right without it.
const evp_md_st* Sha256Md();

}  // namespace keymint
