// A P-256 key pair for one allocation, held as an EVP_PKEY. It lives only for the call that makes
// it: the private scalar stays inside OpenSSL, which clears it when the pair is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "types/result.h"

struct evp_pkey_st;
struct evp_pkey_ctx_st;

namespace keymint {

// An uncompressed P-256 point: 0x04, X, Y.
using EcPoint = std::array<uint8_t, 65>;

// The two numbers of an ECDSA signature, each unsigned big-endian without leading zero bytes.
struct EcdsaSignature {
  std::vector<uint8_t> r;
  std::vector<uint8_t> s;
};

class EcKeyPair {
 public:
  // A fresh key pair, its private scalar drawn from the kernel's random source.
  static types::Result<EcKeyPair> Generate();

  EcKeyPair(EcKeyPair&& other) noexcept;
  EcKeyPair& operator=(EcKeyPair&& other) noexcept;
  EcKeyPair(const EcKeyPair&) = delete;
  EcKeyPair& operator=(const EcKeyPair&) = delete;
  ~EcKeyPair();

  const EcPoint& PublicPoint() const { return point_; }
  // ECDSA with SHA-256 over `message`, with a fresh random nonce, in its DER form
  // (SEQUENCE { INTEGER r, INTEGER s }, as a certificate carries it).
  types::Result<std::vector<uint8_t>> SignDer(std::span<const uint8_t> message) const;
  // The same over a message whose SHA-256 digest the caller already has.
  types::Result<std::vector<uint8_t>> SignDigestDer(std::span<const uint8_t, 32> digest) const;
  // The signature of the message with SHA-256 digest `digest`, as its two numbers.
  types::Result<EcdsaSignature> SignDigest(std::span<const uint8_t, 32> digest) const;
  // Copies the private scalar (32 bytes, big-endian) to `out`; the caller clears it after use.
  types::Status PrivateScalar(std::span<uint8_t, 32> out) const;

 private:
  explicit EcKeyPair(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_ = nullptr;
  // The signing context of this key, made and initialised on the first signature and reused by
  // the next ones: each signature is then one call on a digest, with no look-up or set-up.
  mutable evp_pkey_ctx_st* signer_ = nullptr;
  EcPoint point_{};
};

// The text of the last OpenSSL error (or `fallback` when the queue is empty); clears the queue.
std::string OpensslErrorText(const char* fallback);

}  // namespace keymint
