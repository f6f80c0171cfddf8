// The crypto steps of one EID allocation as keymint runs them, without files, JSON or the
// watcher: shared by the micro benchmark and the end-to-end driver's crypto-only figure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keymint/certificate.h"
#include "keymint/eckey.h"
#include "keymint/eidcrypto.h"
#include "keymint/pem.h"
#include "types/ipaddr.h"
#include "types/rfc3339.h"

namespace bench {

// Runs one allocation's crypto for `iid`; encodes the private key too when `exportPrivate`.
// Returns the signature text so that the work cannot be optimised away.
inline std::string RunAllocationCryptoSteps(uint32_t iid, const std::vector<uint8_t>& prefix, bool exportPrivate) {
  types::Result<keymint::Serial> serial = keymint::DrawSerial();
  types::Time notBefore = types::Time::Now();
  types::Time notAfter = keymint::AddCalendarYears(notBefore, 20);
  types::Result<keymint::EcKeyPair> key = keymint::EcKeyPair::Generate();
  keymint::CertificateFields f{*serial, notBefore.unixSeconds, notAfter.unixSeconds,
                               keymint::SubjectPublicKeyInfoDer(key->PublicPoint())};
  types::Result<std::vector<uint8_t>> cert = keymint::MakeCertificate(f, *key);
  std::string certPem = keymint::PemEncode("CERTIFICATE", *cert);
  types::Result<keymint::PublicKeyPem> pub = keymint::extractPublicPem(key->PublicPoint());
  types::IpAddr eid = keymint::generateEID(iid, prefix, pub->der);
  types::Result<std::string> sig = keymint::generateLispSignature(eid, iid, *key);
  if (exportPrivate) {
    types::Result<std::string> priv = keymint::encodePrivateKey(*key);
    if (priv) certPem += *priv;
  }
  return sig ? *sig : certPem;
}

}  // namespace bench
