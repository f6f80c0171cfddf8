// P-256 keys through OpenSSL's EC_KEY interface. The provider-based EVP interface would do the
// same arithmetic but spends more on look-ups and parameter copies than the curve operations
// cost, so the EC_KEY calls are used (deprecated in OpenSSL 3, still maintained). Signing draws
// its nonce with ECDSA_sign_setup, straight from the random source (see opensslsetup.h).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "keymint/eckey.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <utility>

#include "keymint/opensslsetup.h"

namespace keymint {
namespace {

// The curve is made once: building it per key costs more than generating the key.
const EC_GROUP* p256() {
  static const EC_GROUP* group = [] {
    PrepareOpenssl();
    return EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  }();
  return group;
}

// A random nonce (and its inverse) from the random source; a fresh one per signature.
ECDSA_SIG* signOnce(std::span<const uint8_t, 32> digest, EC_KEY* key) {
  BIGNUM* kinv = nullptr;
  BIGNUM* r = nullptr;
  if (ECDSA_sign_setup(key, nullptr, &kinv, &r) != 1) return nullptr;
  ECDSA_SIG* sig = ECDSA_do_sign_ex(digest.data(), static_cast<int>(digest.size()), kinv, r, key);
  BN_clear_free(kinv);
  BN_clear_free(r);
  return sig;
}

std::vector<uint8_t> bigEndian(const BIGNUM* n) {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

}  // namespace

std::string OpensslErrorText(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

types::Result<EcKeyPair> EcKeyPair::Generate() {
  const EC_GROUP* group = p256();
  if (group == nullptr) return types::Error{OpensslErrorText("P-256 curve unavailable")};
  EC_KEY* raw = EC_KEY_new();
  if (raw == nullptr) return types::Error{OpensslErrorText("out of memory")};
  EcKeyPair pair(raw);
  if (EC_KEY_set_group(raw, group) != 1 || EC_KEY_generate_key(raw) != 1) {
    return types::Error{OpensslErrorText("key generation failed")};
  }
  size_t n = EC_POINT_point2oct(group, EC_KEY_get0_public_key(raw), POINT_CONVERSION_UNCOMPRESSED,
                                pair.point_.data(), pair.point_.size(), nullptr);
  if (n != pair.point_.size()) return types::Error{OpensslErrorText("public point encoding failed")};
  return pair;
}

EcKeyPair::EcKeyPair(EcKeyPair&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), point_(other.point_) {}

EcKeyPair& EcKeyPair::operator=(EcKeyPair&& other) noexcept {
  if (this != &other) {
    EC_KEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    point_ = other.point_;
  }
  return *this;
}

EcKeyPair::~EcKeyPair() { EC_KEY_free(key_); }  // clears the private scalar

types::Result<EcdsaSignature> EcKeyPair::Sign(std::span<const uint8_t, 32> digest) const {
  // A nonce that gives s = 0 (probability 2^-256) needs another: try again a few times.
  ECDSA_SIG* sig = signOnce(digest, key_);
  for (int attempt = 1; attempt < 4 && sig == nullptr; ++attempt) {
    ERR_clear_error();
    sig = signOnce(digest, key_);
  }
  if (sig == nullptr) return types::Error{OpensslErrorText("signing failed")};
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  EcdsaSignature out{bigEndian(r), bigEndian(s)};
  ECDSA_SIG_free(sig);
  return out;
}

types::Status EcKeyPair::PrivateScalar(std::span<uint8_t, 32> out) const {
  const BIGNUM* d = EC_KEY_get0_private_key(key_);
  if (d == nullptr || BN_bn2binpad(d, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
    return types::Error{OpensslErrorText("no private key")};
  }
  return {};
}

}  // namespace keymint
