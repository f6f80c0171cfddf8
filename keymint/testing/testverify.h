// Test helper: checks of an identity that use OpenSSL alone, independent of keymint's own code.
#pragma once

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keymint/pem.h"
#include "types/base64.h"

namespace keymint::testing {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

inline Pkey PkeyFromSpki(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// The DER inside the first PEM block of the given type, empty when there is none.
inline std::vector<uint8_t> PemDer(const std::string& pem, const std::string& type) {
  std::optional<PemBlock> block = PemDecodeFirst(pem);
  if (!block || block->type != type) return {};
  return block->bytes;
}

inline Cert CertFromPem(const std::string& pem) {
  std::vector<uint8_t> der = PemDer(pem, "CERTIFICATE");
  const unsigned char* p = der.data();
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The two numbers of the first "r.bytes R s.bytes S" line in `printed`. Parsed by hand:
// std::regex trips GCC 12's maybe-uninitialized warning at -O2.
inline std::optional<std::pair<size_t, size_t>> PrintedSignatureLengths(std::string_view printed) {
  // Reads the decimal number at `at` and advances past it; nullopt when there are no digits.
  auto number = [&](size_t& at) -> std::optional<size_t> {
    size_t start = at, value = 0;
    for (; at < printed.size() && printed[at] >= '0' && printed[at] <= '9'; ++at) {
      value = value * 10 + static_cast<size_t>(printed[at] - '0');
    }
    if (at == start) return std::nullopt;
    return value;
  };
  auto expect = [&](size_t& at, std::string_view text) {
    if (printed.substr(at, text.size()) != text) return false;
    at += text.size();
    return true;
  };
  for (size_t from = 0; (from = printed.find("r.bytes ", from)) != std::string_view::npos; ++from) {
    size_t at = from + std::string_view("r.bytes ").size();
    std::optional<size_t> r = number(at);
    if (!r || !expect(at, " s.bytes ")) continue;
    std::optional<size_t> s = number(at);
    if (s && expect(at, "\n")) return std::make_pair(*r, *s);
  }
  return std::nullopt;
}

// Verifies a LISP signature as a map server would: r || s split at the lengths keymint printed
// in its "r.bytes %d s.bytes %d" line, checked over SHA-256 of `sigdata`.
inline bool VerifyLispSignature(const std::string& printed, const std::string& signature, const std::string& sigdata,
                                EVP_PKEY* key, size_t* rLenOut = nullptr, size_t* sLenOut = nullptr) {
  std::optional<std::pair<size_t, size_t>> lengths = PrintedSignatureLengths(printed);
  if (!lengths) return false;
  const auto [rLen, sLen] = *lengths;
  if (rLenOut) *rLenOut = rLen;
  if (sLenOut) *sLenOut = sLen;
  types::Result<std::vector<uint8_t>> raw = types::Base64Decode(signature);
  if (!raw || raw->size() != rLen + sLen) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw->data(), static_cast<int>(rLen), nullptr),
                 BN_bin2bn(raw->data() + rLen, static_cast<int>(sLen), nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<size_t>(derLen),
                             reinterpret_cast<const unsigned char*>(sigdata.data()), sigdata.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// The EID recomputed from its inputs: prefix, then SHA-256(IID big-endian, prefix, SPKI DER).
inline std::vector<uint8_t> ExpectedEid(uint32_t iid, const std::vector<uint8_t>& prefix,
                                        const std::vector<uint8_t>& spki) {
  std::vector<uint8_t> input = {static_cast<uint8_t>(iid >> 24), static_cast<uint8_t>(iid >> 16),
                                static_cast<uint8_t>(iid >> 8), static_cast<uint8_t>(iid)};
  input.insert(input.end(), prefix.begin(), prefix.end());
  input.insert(input.end(), spki.begin(), spki.end());
  unsigned char sum[32];
  SHA256(input.data(), input.size(), sum);
  std::vector<uint8_t> eid(prefix.begin(), prefix.end());
  eid.insert(eid.end(), sum, sum + 32);
  eid.resize(16);
  return eid;
}

}  // namespace keymint::testing
