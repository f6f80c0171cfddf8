// EID, LISP signature and key PEM texts, with the diagnostic lines each step prints.
#include "keymint/eidcrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "keymint/keyencoding.h"
#include "keymint/pem.h"
#include "keymint/sha256.h"
#include "types/base64.h"
#include "types/bytes.h"
#include "types/log.h"

namespace keymint {
namespace {

using types::log::Logf;
using types::log::Printf;

// How a key prints in the encoding failure line.
std::string describeKey(const EVP_PKEY* key) {
  if (key == nullptr) return "<nil>";
  const char* name = EVP_PKEY_get0_type_name(key);
  // A key type without a name yields a null pointer, which std::string must not be built from.
  return std::string(name != nullptr ? name : "unknown") + " public key";
}

}  // namespace

// The EID is the allocation prefix followed by as many leading bytes of a SHA-256 digest as are
// needed to fill 16 bytes, so the same three inputs give the same address.
types::IpAddr generateEID(uint32_t iid, std::span<const uint8_t> allocationPrefix,
                          std::span<const uint8_t> publicKeyDer) {
  // Shifts fix the order as big-endian whatever the host: iid 258 gives 00 00 01 02.
  const uint8_t iidData[4] = {static_cast<uint8_t>(iid >> 24), static_cast<uint8_t>(iid >> 16),
                              static_cast<uint8_t>(iid >> 8), static_cast<uint8_t>(iid)};
  Printf("iidData {}\n", types::HexSpaced(iidData, sizeof iidData));
  Printf("AllocationPrefix {}\n", types::HexSpaced(allocationPrefix.data(), allocationPrefix.size()));
  // The digest depends on this order of iid, prefix and key; changing it would change the
  // resulting EIDs.
  std::array<uint8_t, 32> sum = Sha256({iidData, allocationPrefix, publicKeyDer});
  Printf("SUM: (len {}) {}\n", sum.size(), types::HexSpaced(sum.data(), sum.size()));

  std::array<uint8_t, 16> eid;
  // A 5-byte prefix leaves 11 bytes for the digest; one of 16 bytes or more is cut to 16 and
  // leaves none, which also keeps the subtraction below from wrapping.
  size_t fromPrefix = allocationPrefix.size() < eid.size() ? allocationPrefix.size() : eid.size();
  std::memcpy(eid.data(), allocationPrefix.data(), fromPrefix);
  std::memcpy(eid.data() + fromPrefix, sum.data(), eid.size() - fromPrefix);
  return types::IpAddr::FromBytes(eid.data(), eid.size());
}

types::Result<std::string> generateLispSignature(const types::IpAddr& eid, uint32_t iid, const EcKeyPair& key) {
  std::string sigdata = "[" + std::to_string(iid) + "]" + eid.String();
  Printf("sigdata (len {}) {}\n", sigdata.size(), sigdata);
  const std::span<const uint8_t> signedBytes(reinterpret_cast<const uint8_t*>(sigdata.data()), sigdata.size());
  std::array<uint8_t, 32> hash = Sha256({signedBytes});
  Printf("hash (len {}) {}\n", hash.size(), types::HexSpaced(hash.data(), hash.size()));
  Printf("base64 hash {}\n", types::Base64Encode(hash.data(), hash.size()));

  types::Result<EcdsaSignature> sig = key.SignDigest(hash);  // ECDSA with SHA-256: the hash printed above
  if (!sig) {
    Logf("ecdsa.Sign:  {}", sig.error().text);
    return sig.error();
  }
  Printf("r.bytes {} s.bytes {}\n", sig->r.size(), sig->s.size());
  std::vector<uint8_t> sigres = std::move(sig->r);
  sigres.insert(sigres.end(), sig->s.begin(), sig->s.end());
  Printf("sigres (len {}): {}\n", sigres.size(), types::HexSpaced(sigres));
  return types::Base64Encode(sigres);
}

types::Result<PublicKeyPem> extractPublicPem(const EcPoint& key) {
  std::array<uint8_t, kSpkiSize> der = SubjectPublicKeyInfoDer(key);
  PublicKeyPem out{PemEncode("PUBLIC KEY", der), std::vector<uint8_t>(der.begin(), der.end())};
  types::log::Plain("public " + out.pem + "\n");  // our own PEM: its line breaks are kept
  return out;
}

// Success returns from inside the last branch; the other paths set the error text and share the
// log line at the end, which copes with a null key too.
types::Result<PublicKeyPem> extractPublicPem(const evp_pkey_st* key) {
  std::string error;
  if (key == nullptr) {
    error = "unsupported or malformed public key";
  } else if (int id = EVP_PKEY_get_base_id(key); id != EVP_PKEY_EC && id != EVP_PKEY_RSA) {
    error = "unsupported public key type: " + describeKey(key);
  } else {
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the output buffer itself, so it is released with
    // OPENSSL_free once the PEM text and the vector have their copies.
    int n = i2d_PUBKEY(const_cast<EVP_PKEY*>(key), &der);
    if (n > 0) {
      PublicKeyPem out{PemEncode("PUBLIC KEY", {der, static_cast<size_t>(n)}), std::vector<uint8_t>(der, der + n)};
      OPENSSL_free(der);
      types::log::Plain("public " + out.pem + "\n");  // our own PEM: its line breaks are kept
      return out;
    }
    error = OpensslErrorText("public key encoding failed");
  }
  Logf("MarshalPKIXPublicKey for {} failed:{}\n", describeKey(key), error);
  return types::Error{error};
}

types::Result<std::string> encodePrivateKey(const EcKeyPair& key) {
  std::array<uint8_t, 32> scalar;
  if (types::Status s = key.PrivateScalar(scalar); !s) {
    Logf("Unable to marshal ECDSA private key: {}", s.error().text);
    return s.error();
  }
  std::array<uint8_t, kEcPrivateKeySize> der;
  EcPrivateKeyDer(scalar, key.PublicPoint(), der);
  std::string pem = PemEncode("EC PRIVATE KEY", der);
  // Both arrays hold the private scalar, so they are wiped once the PEM is built from them;
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again.
  OPENSSL_cleanse(scalar.data(), scalar.size());
  OPENSSL_cleanse(der.data(), der.size());
  return pem;
}

}  // namespace keymint
