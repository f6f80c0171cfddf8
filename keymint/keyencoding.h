// The DER forms of a P-256 key: SubjectPublicKeyInfo (RFC 5280) and ECPrivateKey (RFC 5915).
// Both are fixed-size structures, written directly from the point and the scalar.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "keymint/eckey.h"

namespace keymint {

constexpr size_t kSpkiSize = 91;
constexpr size_t kEcPrivateKeySize = 121;

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING point }.
std::array<uint8_t, kSpkiSize> SubjectPublicKeyInfoDer(const EcPoint& point);

// SEQUENCE { 1, OCTET STRING scalar, [0] prime256v1, [1] BIT STRING point }. The caller clears `out`.
void EcPrivateKeyDer(std::span<const uint8_t, 32> scalar, const EcPoint& point,
                     std::span<uint8_t, kEcPrivateKeySize> out);

}  // namespace keymint
