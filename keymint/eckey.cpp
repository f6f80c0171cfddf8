// P-256 keys through OpenSSL's EVP interface. Each thread keeps one key generation context, set
// to the curve once; each key pair keeps one signing context, initialised once, that signs
// SHA-256 digests (sha256.h): the cheapest path of the supported interface, measured against
// digest-and-sign contexts initialised per signature. Key generation and nonces draw from the kernel's random source
// (opensslsetup.h).
#include "keymint/eckey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <utility>

#include "keymint/opensslsetup.h"
#include "keymint/sha256.h"

namespace keymint {
namespace {

// The largest DER signature of P-256: SEQUENCE(70) { INTEGER(33) r, INTEGER(33) s }.
constexpr size_t kMaxSignatureDer = 72;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// A key generation context for P-256 keys with uncompressed points, or null.
EVP_PKEY_CTX* newKeygenContext() {
  PrepareOpenssl();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return nullptr;
  char curve[] = "prime256v1";
  char form[] = "uncompressed";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
                               OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form, 0),
                               OSSL_PARAM_END};
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  return ctx.release();
}

// The thread's key generation context, made on first use (and again after a failed attempt).
EVP_PKEY_CTX* keygenContext() {
  thread_local std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx;
  if (!ctx) ctx.reset(newKeygenContext());
  return ctx.get();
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
  EVP_PKEY_CTX* ctx = keygenContext();
  if (ctx == nullptr) return types::Error{OpensslErrorText("P-256 key generation unavailable")};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx, &raw) != 1) return types::Error{OpensslErrorText("key generation failed")};
  EcKeyPair pair(raw);
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pair.point_.data(), pair.point_.size(),
                                      &n) != 1 ||
      n != pair.point_.size() || pair.point_[0] != POINT_CONVERSION_UNCOMPRESSED) {
    return types::Error{OpensslErrorText("public point encoding failed")};
  }
  return pair;
}

EcKeyPair::EcKeyPair(EcKeyPair&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), signer_(std::exchange(other.signer_, nullptr)), point_(other.point_) {}

EcKeyPair& EcKeyPair::operator=(EcKeyPair&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_CTX_free(signer_);
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    point_ = other.point_;
    signer_ = std::exchange(other.signer_, nullptr);
  }
  return *this;
}

// The context holds a reference to the key: it goes first, then the key, which clears the
// private scalar.
EcKeyPair::~EcKeyPair() {
  EVP_PKEY_CTX_free(signer_);
  EVP_PKEY_free(key_);
}

types::Result<std::vector<uint8_t>> EcKeyPair::SignDer(std::span<const uint8_t> message) const {
  return SignDigestDer(Sha256({message}));
}

types::Result<std::vector<uint8_t>> EcKeyPair::SignDigestDer(std::span<const uint8_t, 32> digest) const {
  if (signer_ == nullptr) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return types::Error{OpensslErrorText("signing unavailable")};
    signer_ = ctx.release();
  }
  std::vector<uint8_t> der(kMaxSignatureDer);
  size_t n = der.size();
  if (EVP_PKEY_sign(signer_, der.data(), &n, digest.data(), digest.size()) != 1) {
    return types::Error{OpensslErrorText("signing failed")};
  }
  der.resize(n);
  return der;
}

types::Result<EcdsaSignature> EcKeyPair::SignDigest(std::span<const uint8_t, 32> digest) const {
  types::Result<std::vector<uint8_t>> der = SignDigestDer(digest);
  if (!der) return der.error();
  const unsigned char* p = der->data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
  if (sig == nullptr) return types::Error{OpensslErrorText("malformed signature")};
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  EcdsaSignature out{bigEndian(r), bigEndian(s)};
  ECDSA_SIG_free(sig);
  return out;
}

types::Status EcKeyPair::PrivateScalar(std::span<uint8_t, 32> out) const {
  BIGNUM* d = nullptr;
  bool ok = EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
            BN_bn2binpad(d, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
  BN_clear_free(d);
  if (!ok) return types::Error{OpensslErrorText("no private key")};
  return {};
}

}  // namespace keymint
