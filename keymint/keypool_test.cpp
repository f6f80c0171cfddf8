// The key pool, with and without its generator thread: every key handed out is a whole key pair
// and goes to one taker only, across refills and while the pool is being stopped.
#include "keymint/keypool.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "keymint/keyencoding.h"
#include "keymint/testverify.h"

namespace keymint {
namespace {

// Signs with the key and checks the signature with OpenSSL against the key's public point.
bool signsForItsPublicKey(const EcKeyPair& key) {
  std::array<uint8_t, 32> digest{};
  digest[0] = 0x5a;
  types::Result<EcdsaSignature> sig = key.Sign(digest);
  if (!sig) return false;
  std::array<uint8_t, kSpkiSize> spki = SubjectPublicKeyInfoDer(key.PublicPoint());
  testing::Pkey pub = testing::PkeyFromSpki(std::vector<uint8_t>(spki.begin(), spki.end()));
  ECDSA_SIG* raw = ECDSA_SIG_new();
  ECDSA_SIG_set0(raw, BN_bin2bn(sig->r.data(), static_cast<int>(sig->r.size()), nullptr),
                 BN_bin2bn(sig->s.data(), static_cast<int>(sig->s.size()), nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(raw, &der);
  ECDSA_SIG_free(raw);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub.get(), nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(KeyPool, EveryKeyTakenIsAWholePairAndUnique) {
  for (bool background : {true, false}) {
    KeyPool pool(4, background);
    std::set<EcPoint> seen;
    // Five pools' worth: the generator is woken again and again, and Take outruns it at times.
    for (int i = 0; i < 20; ++i) {
      types::Result<EcKeyPair> key = pool.Take();
      ASSERT_TRUE(key.ok()) << key.error().text;
      EXPECT_TRUE(signsForItsPublicKey(*key)) << "key " << i << (background ? " (made ahead)" : "");
      EXPECT_TRUE(seen.insert(key->PublicPoint()).second) << "key " << i << " handed out twice";
    }
  }
}

TEST(KeyPool, StopsWhileTheGeneratorIsFilling) {
  // Destroyed at once, after one take, or after the pool has had time to fill: each returns.
  for (int round = 0; round < 12; ++round) {
    KeyPool pool(8, true);
    if (round % 3 >= 1) {
      ASSERT_TRUE(pool.Take().ok());
    }
    if (round % 3 == 2) {
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Take().ok());
    }
  }
}

}  // namespace
}  // namespace keymint
