// Self-signed certificates and digest signatures for tests.
#include "devkit/testing/testcerts.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "types/base64.h"

namespace devkit::testing {

// Makes a throwaway key and a self-signed certificate for it, then signs digests with that key.
// The constructor builds both and stores the PEM text once; the DER form is encoded anew on each
// call. Key and certificate stay in Impl as raw OpenSSL pointers, which the destructor frees.
struct Signer::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Kind kind;
};

Signer::Signer(Kind kind, const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->kind = kind;
  impl_->key = kind == Kind::Ecdsa ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, impl_->key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  // Signed last, because the signature covers the fields set above.
  X509_sign(cert, impl_->key, EVP_sha256());
  impl_->cert = cert;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  certPem_.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
}

Signer::~Signer() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
}

std::string Signer::CertificateDerBase64() const {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself; it is released with OPENSSL_free.
  int n = i2d_X509(impl_->cert, &der);
  std::string out = types::Base64Encode(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::vector<uint8_t> Signer::SignDigest(const std::vector<uint8_t>& digest) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(impl_->key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  if (impl_->kind == Kind::Rsa) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t len = 0;
  // Without an output buffer this only reports the largest signature size; an ECDSA signature may
  // come out shorter, hence the second resize.
  EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size());
  std::vector<uint8_t> sig(len);
  EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size());
  sig.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

std::vector<uint8_t> DigestBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  // Two digits make a byte: "0aff" gives 10 and 255. An odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace devkit::testing
