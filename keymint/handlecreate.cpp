// handleCreate: makes a new endpoint identity (key pair, certificate, EID, LISP signature) or
// adopts the one a config brings, and publishes it as one complete EIDStatus. Every failure
// returns before anything is written, so no status file is left behind.
#include <optional>
#include <string>

#include "keymint/certificate.h"
#include "keymint/eckey.h"
#include "keymint/eidcrypto.h"
#include "keymint/keymint.h"
#include "keymint/opensslsetup.h"
#include "keymint/pem.h"
#include "types/log.h"

namespace keymint {
namespace {

using types::log::Logf;
using types::log::Printf;

constexpr int kValidityYears = 20;

// The random bytes of one fresh identity: serial (16), private key (32) and the nonces of the two
// signatures (64 each, which OpenSSL mixes with the key and the digest), with room to spare; a
// draw past them still goes to the kernel.
constexpr size_t kRandomBytesPerIdentity = 192;

// What the status takes from the identity besides EID, signature and certificate.
struct Keys {
  std::string publicPem;
  types::Bytes privatePem;  // only ever set when the config asks for the key to be exported
};

// Allocate true: a fresh identity. The key pair lives only inside this call.
bool allocateIdentity(const types::EIDConfig& config, types::EIDStatus& status, Keys& keys) {
  RandomReserve random(kRandomBytesPerIdentity);  // one getrandom for the whole identity
  types::Result<Serial> serial = DrawSerial();
  if (!serial) {
    Logf("Generate serial failed: {}", serial.error().text);
    return false;
  }
  types::Time notBefore = types::Time::Now();
  types::Time notAfter = AddCalendarYears(notBefore, kValidityYears);
  Printf("notAfter {}\n", notAfter);

  types::Result<EcKeyPair> key = EcKeyPair::Generate();
  if (!key) {
    Logf("GenerateKey failed: {}", key.error().text);
    return false;
  }
  CertificateFields fields{*serial, notBefore.unixSeconds, notAfter.unixSeconds,
                           SubjectPublicKeyInfoDer(key->PublicPoint())};
  types::Result<std::vector<uint8_t>> certificate = MakeCertificate(fields, *key);
  if (!certificate) {
    Logf("Generate certificate failed: {}", certificate.error().text);
    return false;
  }
  status.PemCert = types::BytesOf(PemEncode("CERTIFICATE", *certificate));

  types::Result<PublicKeyPem> publicKey = extractPublicPem(key->PublicPoint());
  if (!publicKey) {
    Logf("extractPublicPem failed: {}", publicKey.error().text);
    return false;
  }
  types::IpAddr eid = generateEID(config.IID, *config.AllocationPrefix, publicKey->der);
  Printf("EID: (len {}) {}\n", static_cast<int>(eid.len), eid);
  status.EID = eid;
  status.CreateTime = types::Time::Now();

  types::Result<std::string> signature = generateLispSignature(eid, config.IID, *key);
  if (!signature) return false;
  Printf("signature: {}\n", *signature);
  status.LispSignature = std::move(*signature);

  // The private key is encoded only when it is to be published: otherwise no copy of it
  // exists outside the key pair, which clears it when this call ends.
  if (config.ExportPrivate) {
    types::Result<std::string> privateKey = encodePrivateKey(*key);
    if (!privateKey) return false;
    keys.privatePem = types::BytesOf(*privateKey);
  }
  keys.publicPem = std::move(publicKey->pem);
  return true;
}

// Allocate false: the config brings EID, signature and certificate; only the public key is derived.
bool adoptIdentity(const types::EIDConfig& config, Keys& keys) {
  std::optional<PemBlock> block = PemDecodeFirst(types::BytesText(config.PemCert));
  if (!block) {
    Logf("failed to decode PEM block containing certificate");
    return false;
  }
  if (block->type != "CERTIFICATE") {
    Logf("failed to decode PEM block containing certificate. Type {}", block->type);
    return false;
  }
  types::Result<ParsedCertificate> certificate = ParsedCertificate::Parse(block->bytes);
  if (!certificate) {
    Logf("ParseCerticate {}", certificate.error().text);
    return false;
  }
  types::Result<PublicKeyPem> publicKey = extractPublicPem(certificate->PublicKey());
  if (!publicKey) return false;
  keys.publicPem = std::move(publicKey->pem);
  if (config.ExportPrivate) keys.privatePem = config.PemPrivateKey;
  return true;
}

void copyAllocation(const types::EIDConfig& config, types::EIDStatus& status) {
  static_cast<types::EIDAllocation&>(status) = static_cast<const types::EIDAllocation&>(config);
}

// The identities this run published, for the metrics.
struct {
  uint64_t generated = 0;  // a fresh key pair
  uint64_t given = 0;      // adopted from the config's certificate
  uint64_t failed = 0;     // nothing published
} counts;

}  // namespace

void eidMetrics(types::metrics::Exposition& out) {
  out.Family("keymint_eids_allocated_total", "counter",
             "EIDs published: with a key pair generated here, or with the certificate the config gave.");
  out.Sample("keymint_eids_allocated_total", {{"source", "generated"}}, static_cast<int64_t>(counts.generated));
  out.Sample("keymint_eids_allocated_total", {{"source", "given"}}, static_cast<int64_t>(counts.given));
  out.Family("keymint_eid_failures_total", "counter",
             "EID configs answered with nothing: a key, certificate or signature that could not be made or read.");
  out.Sample("keymint_eid_failures_total", {}, static_cast<int64_t>(counts.failed));
}

void handleCreate(const std::string& statusFilename, types::EIDConfig& config) {
  Logf("handleCreate({},{}) for {}\n", config.UUIDandVersion, config.IID, config.DisplayName);

  types::EIDStatus status;
  status.UUIDandVersion = config.UUIDandVersion;
  status.DisplayName = config.DisplayName;
  status.IID = config.IID;
  copyAllocation(config, status);
  status.EID = config.EID;
  status.LispSignature = config.LispSignature;
  status.PemCert = config.PemCert;
  status.PendingAdd = true;

  if (!config.AllocationPrefix || config.AllocationPrefix->empty()) {
    config.AllocationPrefix = std::vector<uint8_t>{kDefaultPrefixByte};
    config.AllocationPrefixLen = kDefaultPrefixLen;
    copyAllocation(config, status);
  }

  Keys keys;
  bool ok = config.Allocate ? allocateIdentity(config, status, keys) : adoptIdentity(config, keys);
  if (!ok) {
    ++counts.failed;
    return;
  }
  ++(config.Allocate ? counts.generated : counts.given);

  status.PemPublicKey = types::BytesOf(keys.publicPem);
  if (config.ExportPrivate) status.PemPrivateKey = std::move(keys.privatePem);
  status.PendingAdd = false;
  writeEIDStatus(status, statusFilename);
  Logf("handleCreate done for {}\n", config.DisplayName);
}

}  // namespace keymint
