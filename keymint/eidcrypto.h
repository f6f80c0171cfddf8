// The identity computations of an allocation: the EID, its LISP signature, and the PEM forms of
// the public and the private key. Each prints or logs its own diagnostic lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "keymint/eckey.h"
#include "types/ipaddr.h"
#include "types/result.h"

struct evp_pkey_st;

namespace keymint {

// The prefix put in place of an empty AllocationPrefix, and its length in bits.
constexpr uint8_t kDefaultPrefixByte = 0xfd;
constexpr int64_t kDefaultPrefixLen = 8;

// The prefix followed by SHA-256(IID big-endian, prefix, public key DER), cut to 16 bytes.
types::IpAddr generateEID(uint32_t iid, std::span<const uint8_t> allocationPrefix,
                          std::span<const uint8_t> publicKeyDer);

// Base64 of r || s (each without leading zero bytes) of an ECDSA signature over SHA-256("[IID]EID").
types::Result<std::string> generateLispSignature(const types::IpAddr& eid, uint32_t iid, const EcKeyPair& key);

struct PublicKeyPem {
  std::string pem;           // one "PUBLIC KEY" block
  std::vector<uint8_t> der;  // the SubjectPublicKeyInfo inside it
};
// The public key of a freshly generated pair.
types::Result<PublicKeyPem> extractPublicPem(const EcPoint& key);
// The public key of a given certificate: elliptic-curve or RSA (`key` may be null).
types::Result<PublicKeyPem> extractPublicPem(const evp_pkey_st* key);

// One "EC PRIVATE KEY" block (RFC 5915, named curve, public key included).
types::Result<std::string> encodePrivateKey(const EcKeyPair& key);

}  // namespace keymint
