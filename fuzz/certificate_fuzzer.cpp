// keymint's given-certificate path: handleCreate for an EIDConfig with Allocate false, which
// takes the first PEM block of PemCert, parses it as a DER certificate and publishes the
// certificate's public key. The status file goes to a scratch status directory.
//
// Input: byte 0 = flags (bit 0: ExportPrivate; bit 1: an AllocationPrefix is given, else the
// default applies; bit 2: the rest is DER that the harness wraps in one CERTIFICATE block, else
// it is the PemCert text itself; bit 3: the config brings a PemPrivateKey); the rest = payload.
//
// Checks: PEM blocks survive re-encoding and, in a text of one block, decode as OpenSSL decodes
// them; a status is written exactly when the first block is a
// certificate that OpenSSL parses whole with an EC or RSA key; and a written status decodes,
// carries the config's EID, signature and certificate unchanged, the certificate's own public
// key, the defaulted prefix, and a private key only when the config exports one.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "keymint/eidcrypto.h"
#include "keymint/keymint.h"
#include "keymint/pem.h"
#include "types/eidtypes.h"
#include "types/recordfile.h"

namespace {

constexpr char kUuid[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

const std::string& statusDir() {
  static const std::string* dir = [] {
    auto* made = new std::string(fuzz::ScratchDir() + "/status");
    if (::mkdir(made->c_str(), 0700) != 0) fuzz::Fail("cannot create the status directory");
    return made;
  }();
  return *dir;
}

types::EIDConfig makeConfig(uint8_t flags, types::Bytes pemCert) {
  types::EIDConfig c;
  c.UUIDandVersion.UUID = *types::ParseUuid(kUuid);
  c.UUIDandVersion.Version = "1";
  c.DisplayName = "fuzzed";
  c.IID = 7;
  c.Allocate = false;
  c.ExportPrivate = (flags & 1) != 0;
  if ((flags & 2) != 0) {
    c.AllocationPrefix = std::vector<uint8_t>{0xfd, 0x12};
    c.AllocationPrefixLen = 16;
  }
  c.EID = *types::ParseIp("fd12:3456::7");
  c.LispSignature = "given signature";
  c.PemCert = std::move(pemCert);
  if ((flags & 8) != 0) {
    c.PemPrivateKey = types::BytesOf("-----BEGIN EC PRIVATE KEY-----\nAA==\n-----END EC PRIVATE KEY-----\n");
  }
  return c;
}

// Re-encoding a decoded block and decoding it again gives the same block.
void checkPemRoundTrip(const std::optional<keymint::PemBlock>& block) {
  if (!block) return;
  std::optional<keymint::PemBlock> again = keymint::PemDecodeFirst(keymint::PemEncode(block->type, block->bytes));
  if (!again || again->type != block->type || again->bytes != block->bytes) {
    fuzz::Fail("a PEM block does not survive re-encoding", block->type);
  }
}

// In a text with one BEGIN and one END line, a block that both decoders take (OpenSSL's without
// headers) has the same type and bytes in both.
void checkAgainstOpenssl(const std::optional<keymint::PemBlock>& block, const std::string& text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ";
  if (!block || text.find(kBegin) != text.rfind(kBegin) || text.find(kEnd) != text.rfind(kEnd)) return;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  bool taken = bio != nullptr && PEM_read_bio(bio, &name, &header, &bytes, &len) == 1;
  bool differ =
      taken && *header == '\0' && (block->type != name || block->bytes != std::vector<uint8_t>(bytes, bytes + len));
  BIO_free(bio);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(bytes);
  ERR_clear_error();
  if (differ) fuzz::Fail("a PEM block decodes otherwise than OpenSSL decodes it", block->type);
}

// The DER public key of the certificate as OpenSSL sees it, when handleCreate must publish it.
std::optional<std::vector<uint8_t>> expectedPublicKey(const std::optional<keymint::PemBlock>& block) {
  if (!block || block->type != "CERTIFICATE") return std::nullopt;
  const unsigned char* p = block->bytes.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
  std::optional<std::vector<uint8_t>> out;
  if (cert != nullptr && p == block->bytes.data() + block->bytes.size()) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    int id = key != nullptr ? EVP_PKEY_get_base_id(key) : 0;
    unsigned char* der = nullptr;
    int n = id == EVP_PKEY_EC || id == EVP_PKEY_RSA ? i2d_PUBKEY(key, &der) : 0;
    if (n > 0) out.emplace(der, der + n);
    OPENSSL_free(der);
  }
  X509_free(cert);
  ERR_clear_error();
  return out;
}

void checkStatus(const types::EIDStatus& s, const types::EIDConfig& given, const std::vector<uint8_t>& publicKey) {
  if (s.PendingAdd || s.PendingModify || s.PendingDelete) fuzz::Fail("the status has a pending flag");
  if (!(s.EID == given.EID) || s.LispSignature != given.LispSignature || s.PemCert != given.PemCert) {
    fuzz::Fail("the status does not carry the config's EID, signature and certificate");
  }
  if (!s.CreateTime.IsZero()) fuzz::Fail("a given identity got a creation time");
  types::Bytes prefix =
      given.AllocationPrefix ? given.AllocationPrefix : std::vector<uint8_t>{keymint::kDefaultPrefixByte};
  if (s.AllocationPrefix != prefix) fuzz::Fail("the status has the wrong allocation prefix");
  if (s.PemPrivateKey != (given.ExportPrivate ? given.PemPrivateKey : types::Bytes())) {
    fuzz::Fail("the status's private key is not the exported one");
  }
  std::optional<keymint::PemBlock> pub = keymint::PemDecodeFirst(types::BytesText(s.PemPublicKey));
  if (!pub || pub->type != "PUBLIC KEY" || pub->bytes != publicKey) {
    fuzz::Fail("PemPublicKey is not the certificate's public key");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  statusDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::vector<uint8_t> payload(data + 1, data + size);
  types::Bytes pemCert =
      (flags & 4) != 0 ? types::BytesOf(keymint::PemEncode("CERTIFICATE", payload)) : types::Bytes(std::move(payload));
  const types::EIDConfig given = makeConfig(flags, pemCert);

  const std::string pemText = types::BytesText(given.PemCert);
  std::optional<keymint::PemBlock> block = keymint::PemDecodeFirst(pemText);
  checkPemRoundTrip(block);
  checkAgainstOpenssl(block, pemText);
  std::optional<std::vector<uint8_t>> publicKey = expectedPublicKey(block);

  const std::string statusPath = statusDir() + "/" + given.Key() + ".json";
  types::EIDConfig config = given;
  keymint::handleCreate(statusPath, config);

  types::Result<std::string> written = types::ReadRecordFile(statusPath);
  if (written.ok() != publicKey.has_value()) {
    fuzz::Fail(written ? "a status was written for a certificate that does not parse whole"
                       : "no status was written for a certificate that parses");
  }
  if (written) {
    types::EIDStatus status;
    if (types::Status s = types::Decode(*written, status); !s) {
      fuzz::Fail("the written status does not decode", s.error().text);
    }
    checkStatus(status, given, *publicKey);
    fuzz::RemovePath(statusPath);
  }
  return 0;
}
