// The P-256 key pair against OpenSSL's own decoders, encoders and verifiers, over many keys, and
// the random source that OpenSSL's generators draw from.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "keymint/eckey.h"
#include "keymint/keyencoding.h"
#include "keymint/opensslsetup.h"
#include "keymint/testing/testverify.h"

namespace keymint {
namespace {

using testing::Pkey;
using testing::PkeyFromSpki;

std::vector<uint8_t> opensslDer(int (*encode)(const EVP_PKEY*, unsigned char**), const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = encode(key, &der);
  std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

int encodePrivate(const EVP_PKEY* key, unsigned char** der) { return i2d_PrivateKey(key, der); }
int encodePublic(const EVP_PKEY* key, unsigned char** der) { return i2d_PUBKEY(key, der); }

// Enough keys that a private scalar or a coordinate with leading zero bytes is almost surely among
// them (each in 256 has one), so that the fixed-size encodings are checked with them too.
constexpr int kKeys = 1024;

TEST(EcKeyPair, EncodingsAreOpensslsOwnBytesForManyKeys) {
  for (int i = 0; i < kKeys; ++i) {
    types::Result<EcKeyPair> key = EcKeyPair::Generate();
    ASSERT_TRUE(key.ok()) << key.error().text;
    std::array<uint8_t, 32> scalar;
    ASSERT_TRUE(key->PrivateScalar(scalar).ok());
    std::array<uint8_t, kEcPrivateKeySize> ours;
    EcPrivateKeyDer(scalar, key->PublicPoint(), ours);
    std::array<uint8_t, kSpkiSize> spki = SubjectPublicKeyInfoDer(key->PublicPoint());

    const unsigned char* p = ours.data();
    Pkey priv(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(ours.size())));
    ASSERT_TRUE(priv) << "key " << i;
    EXPECT_EQ(opensslDer(encodePrivate, priv.get()), std::vector<uint8_t>(ours.begin(), ours.end())) << "key " << i;
    EXPECT_EQ(opensslDer(encodePublic, priv.get()), std::vector<uint8_t>(spki.begin(), spki.end())) << "key " << i;
  }
}

// Each signature starts from a fresh state: alternating keys and messages, every one verifies
// against its own key and message alone.
TEST(EcKeyPair, SignaturesOfAlternatingKeysEachVerify) {
  types::Result<EcKeyPair> a = EcKeyPair::Generate();
  types::Result<EcKeyPair> b = EcKeyPair::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  std::array<uint8_t, kSpkiSize> spkiA = SubjectPublicKeyInfoDer(a->PublicPoint());
  std::array<uint8_t, kSpkiSize> spkiB = SubjectPublicKeyInfoDer(b->PublicPoint());
  Pkey pubA = PkeyFromSpki({spkiA.begin(), spkiA.end()});
  Pkey pubB = PkeyFromSpki({spkiB.begin(), spkiB.end()});
  ASSERT_TRUE(pubA && pubB);

  auto verifies = [](EVP_PKEY* pub, const std::vector<uint8_t>& sig, const std::string& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  };
  std::vector<std::vector<uint8_t>> earlier;
  for (int i = 0; i < 8; ++i) {
    const EcKeyPair& key = i % 2 ? *b : *a;
    EVP_PKEY* pub = i % 2 ? pubB.get() : pubA.get();
    const std::string message = "message " + std::string(static_cast<size_t>(i) * 40, 'x');
    types::Result<std::vector<uint8_t>> sig =
        key.SignDer({reinterpret_cast<const uint8_t*>(message.data()), message.size()});
    ASSERT_TRUE(sig.ok()) << sig.error().text;
    EXPECT_TRUE(verifies(pub, *sig, message)) << "signature " << i;
    EXPECT_FALSE(verifies(i % 2 ? pubA.get() : pubB.get(), *sig, message)) << "signature " << i;
    for (const auto& e : earlier) EXPECT_NE(*sig, e) << "a fresh nonce for every signature";
    earlier.push_back(std::move(*sig));
  }
}

// OpenSSL's three generators (behind RAND_bytes, RAND_priv_bytes, key generation and nonces) are
// the kernel random source, not a generator of the library's own.
TEST(OpensslSetup, KernelRandomServesEveryGenerator) {
  ASSERT_TRUE(PrepareOpenssl());
  for (EVP_RAND_CTX* ctx : {RAND_get0_primary(nullptr), RAND_get0_public(nullptr), RAND_get0_private(nullptr)}) {
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(EVP_RAND_get0_name(EVP_RAND_CTX_get0_rand(ctx)), "KERNEL-RANDOM");
    EXPECT_EQ(EVP_RAND_get_state(ctx), EVP_RAND_STATE_READY);
  }
}

}  // namespace
}  // namespace keymint
