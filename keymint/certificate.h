// The self-signed certificate of an allocated EID, written as DER directly: its layout is fixed
// (v3, ecdsa-with-SHA256, a fixed five-attribute name, one basic-constraints extension), so only
// the serial, the validity, the key and the signature vary.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "keymint/eckey.h"
#include "keymint/keyencoding.h"
#include "types/result.h"
#include "types/rfc3339.h"

struct x509_st;
struct evp_pkey_st;

namespace keymint {

// The serial number: 16 random bytes, an integer uniform in [0, 2^128).
using Serial = std::array<uint8_t, 16>;
types::Result<Serial> DrawSerial();

// `t` plus `years` calendar years in the device's local time zone: same month, day and time of
// day; a day that the target year lacks (29 February) rolls over into the next month.
types::Time AddCalendarYears(const types::Time& t, int years);

struct CertificateFields {
  Serial serial{};
  int64_t notBefore = 0;  // Unix seconds; written in UTC to the second
  int64_t notAfter = 0;
  std::array<uint8_t, kSpkiSize> subjectPublicKeyInfo{};
};

// The DER certificate, signed by `key` (whose public key the fields carry).
types::Result<std::vector<uint8_t>> MakeCertificate(const CertificateFields& fields, const EcKeyPair& key);

// The ASN.1 time of a moment: UTCTime for the years 1950 to 2049, GeneralizedTime otherwise;
// appended to `out` as a complete DER value. Fails for years outside 0 to 9999.
types::Status AppendAsn1Time(std::vector<uint8_t>& out, int64_t unixSeconds);

// A certificate parsed from DER (for configs that bring their own identity).
class ParsedCertificate {
 public:
  // Fails on malformed DER and on bytes after the certificate.
  static types::Result<ParsedCertificate> Parse(std::span<const uint8_t> der);

  ParsedCertificate(ParsedCertificate&& other) noexcept;
  ParsedCertificate& operator=(ParsedCertificate&&) = delete;
  ParsedCertificate(const ParsedCertificate&) = delete;
  ~ParsedCertificate();

  // The subject public key, or null when OpenSSL cannot decode it.
  const evp_pkey_st* PublicKey() const;

 private:
  explicit ParsedCertificate(x509_st* cert) : cert_(cert) {}
  x509_st* cert_;
};

}  // namespace keymint
