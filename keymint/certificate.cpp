// Certificate template, validity arithmetic and signing; parsing of a given certificate.
#include "keymint/certificate.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "keymint/der.h"
#include "keymint/opensslsetup.h"
#include "types/time64.h"

namespace keymint {
namespace {

// AlgorithmIdentifier { ecdsa-with-SHA256 (1.2.840.10045.4.3.2) }, no parameters.
constexpr uint8_t kEcdsaWithSha256[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
// [0] { INTEGER 2 }: version 3.
constexpr uint8_t kVersion3[] = {0xa0, 0x03, 0x02, 0x01, 0x02};
// [3] { SEQUENCE { SEQUENCE { basicConstraints (2.5.29.19), critical TRUE,
//   OCTET STRING { SEQUENCE { cA TRUE } } } } }
constexpr uint8_t kExtensions[] = {0xa3, 0x13, 0x30, 0x11, 0x30, 0x0f, 0x06, 0x03, 0x55, 0x1d, 0x13,
                                   0x01, 0x01, 0xff, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xff};

// Issuer and subject: C, ST, L, O, CN, one attribute per RDN, each a PrintableString.
std::vector<uint8_t> makeName() {
  struct Attribute {
    uint8_t oidLast;  // 2.5.4.x
    std::string_view value;
  };
  constexpr Attribute kAttributes[] = {
      {6, "US"}, {8, "CA"}, {7, "Varid Uvuve"}, {10, "Quorel, Inc"}, {3, "Application Instance"}};
  constexpr uint8_t kPrintableString = 0x13;
  constexpr uint8_t kSet = 0x31;
  constexpr uint8_t kOid = 0x06;
  der::Writer w(128);
  size_t name = w.Begin(der::kSequence);
  for (const Attribute& a : kAttributes) {
    size_t rdn = w.Begin(kSet);
    size_t atv = w.Begin(der::kSequence);
    const uint8_t oid[] = {0x55, 0x04, a.oidLast};
    w.Primitive(kOid, oid);
    w.Primitive(kPrintableString, {reinterpret_cast<const uint8_t*>(a.value.data()), a.value.size()});
    w.End(atv);
    w.End(rdn);
  }
  w.End(name);
  return w.Take();
}

const std::vector<uint8_t>& name() {
  static const std::vector<uint8_t> n = makeName();
  return n;
}

}  // namespace

// Straight from the allocation's random reserve: no generator of OpenSSL's in between.
types::Result<Serial> DrawSerial() {
  Serial s;
  if (!DrawRandom(s)) return types::Error{"random generator failed: " + std::string(std::strerror(errno))};
  return s;
}

types::Time AddCalendarYears(const types::Time& t, int years) {
  time_t secs = static_cast<time_t>(t.unixSeconds);
  struct tm tm;
  localtime_r(&secs, &tm);
  tm.tm_year += years;
  tm.tm_isdst = -1;            // the target date's own daylight-saving rule
  time_t later = mktime(&tm);  // normalises 29 February of a common year to 1 March
  if (later == static_cast<time_t>(-1)) {
    // The zone rules cannot place that moment: count the years in UTC instead.
    gmtime_r(&secs, &tm);
    tm.tm_year += years;
    later = timegm(&tm);
    tm.tm_gmtoff = 0;
  }
  types::Time out;
  out.unixSeconds = later;
  out.nanos = t.nanos;
  out.offsetSeconds = static_cast<int32_t>(tm.tm_gmtoff);
  return out;
}

types::Status AppendAsn1Time(std::vector<uint8_t>& out, int64_t unixSeconds) {
  time_t secs = static_cast<time_t>(unixSeconds);
  struct tm tm;
  if (gmtime_r(&secs, &tm) == nullptr) return types::Error{"time out of range"};
  long long year = tm.tm_year + 1900LL;
  if (year < 0 || year > 9999) return types::Error{"year " + std::to_string(year) + " cannot be encoded"};
  char text[16];
  bool utc = year >= 1950 && year <= 2049;
  int n = utc ? std::snprintf(text, sizeof text, "%02lld%02d%02d%02d%02d%02dZ", year % 100, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec)
              : std::snprintf(text, sizeof text, "%04lld%02d%02d%02d%02d%02dZ", year, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.push_back(utc ? der::kUtcTime : der::kGeneralizedTime);
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), text, text + n);
  return {};
}

types::Result<std::vector<uint8_t>> MakeCertificate(const CertificateFields& fields, const EcKeyPair& key) {
  der::Writer w(640);
  size_t certificate = w.Begin(der::kSequence);

  size_t tbsStart = w.bytes().size();
  size_t tbs = w.Begin(der::kSequence);
  w.Raw(kVersion3);
  w.UnsignedInteger(fields.serial);
  w.Raw(kEcdsaWithSha256);
  w.Raw(name());
  size_t validity = w.Begin(der::kSequence);
  if (types::Status s = AppendAsn1Time(w.bytes(), fields.notBefore); !s) return s.error();
  if (types::Status s = AppendAsn1Time(w.bytes(), fields.notAfter); !s) return s.error();
  w.End(validity);
  w.Raw(name());
  w.Raw(fields.subjectPublicKeyInfo);
  w.Raw(kExtensions);
  w.End(tbs);

  types::Result<std::vector<uint8_t>> signature = key.SignDer(std::span(w.bytes()).subspan(tbsStart));
  if (!signature) return signature.error();

  w.Raw(kEcdsaWithSha256);
  size_t bits = w.Begin(der::kBitString);
  w.bytes().push_back(0);  // no unused bits
  w.Raw(*signature);
  w.End(bits);
  w.End(certificate);
  return w.Take();
}

types::Result<ParsedCertificate> ParsedCertificate::Parse(std::span<const uint8_t> der) {
  PrepareOpenssl();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return types::Error{OpensslErrorText("malformed certificate")};
  ParsedCertificate parsed(cert);
  if (p != der.data() + der.size()) return types::Error{"trailing data after the certificate"};
  return parsed;
}

ParsedCertificate::ParsedCertificate(ParsedCertificate&& other) noexcept : cert_(std::exchange(other.cert_, nullptr)) {}

ParsedCertificate::~ParsedCertificate() { X509_free(cert_); }

const evp_pkey_st* ParsedCertificate::PublicKey() const {
  EVP_PKEY* key = X509_get0_pubkey(cert_);
  if (key == nullptr) ERR_clear_error();
  return key;
}

}  // namespace keymint
