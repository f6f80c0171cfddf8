// Test support: a key pair with a self-signed certificate, to sign image digests the way an
// image publisher would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace devkit::testing {

class Signer {
 public:
  enum class Kind { Ecdsa, Rsa };
  explicit Signer(Kind kind, const std::string& commonName = "image publisher");
  ~Signer();

  const std::string& CertificatePem() const { return certPem_; }
  std::string CertificateDerBase64() const;
  // A SHA-256-with-key signature over the 32-byte digest.
  std::vector<uint8_t> SignDigest(const std::vector<uint8_t>& digest) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string certPem_;
};

// The 32 bytes of a SHA-256 hex text.
std::vector<uint8_t> DigestBytes(const std::string& hex);

}  // namespace devkit::testing
