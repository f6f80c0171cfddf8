// The checks imgcheck makes on an image: its SHA-256 against the expected digest text, and an
// optional signature over that digest with the public key of the first certificate of a chain.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace devkit {

using Sha256Digest = std::array<uint8_t, 32>;

// True for 64 hex digits, in any case.
bool IsSha256Text(std::string_view text);
std::string HexLower(const Sha256Digest& d);

// SHA-256 of a regular file's content.
types::Result<Sha256Digest> Sha256OfFile(const std::string& path);

// Checks `signature` (DER ECDSA or RSA PKCS#1 v1.5, both with SHA-256) over `digest` with the
// public key of `certificate`: PEM text, or Base64 of PEM or of DER.
types::Status VerifyDigestSignature(const Sha256Digest& digest, const std::vector<uint8_t>& signature,
                                    std::string_view certificate);

}  // namespace devkit
