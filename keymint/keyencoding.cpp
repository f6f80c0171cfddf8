// Fixed DER layouts of the P-256 public and private key structures.
#include "keymint/keyencoding.h"

#include <cstring>

namespace keymint {
namespace {

// SEQUENCE(89) { SEQUENCE(19) { OID 1.2.840.10045.2.1, OID 1.2.840.10045.3.1.7 }, BIT STRING(66) 00 }
constexpr uint8_t kSpkiHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                   0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
// 26 header bytes and the 65-byte point make 91. The header's length bytes are constants, so they
// hold only for this size: 0x59 is 89, the 91 less the outer tag and length.
static_assert(sizeof kSpkiHeader + 65 == kSpkiSize);

// SEQUENCE(119) { INTEGER 1, OCTET STRING(32) ...
constexpr uint8_t kPrivateHeader[] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
// ... [0] { OID 1.2.840.10045.3.1.7 }, [1] { BIT STRING(66) 00 ...
constexpr uint8_t kPrivateMiddle[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                      0x03, 0x01, 0x07, 0xa1, 0x44, 0x03, 0x42, 0x00};
// 7 + 32 + 17 + 65 = 121, and the outer length 0x77 is 119, again two less.
static_assert(sizeof kPrivateHeader + 32 + sizeof kPrivateMiddle + 65 == kEcPrivateKeySize);

}  // namespace

std::array<uint8_t, kSpkiSize> SubjectPublicKeyInfoDer(const EcPoint& point) {
  // Left uninitialised, since the two copies fill it: bytes 0 to 25, then 26 to 90.
  std::array<uint8_t, kSpkiSize> out;
  std::memcpy(out.data(), kSpkiHeader, sizeof kSpkiHeader);
  std::memcpy(out.data() + sizeof kSpkiHeader, point.data(), point.size());
  return out;
}

void EcPrivateKeyDer(std::span<const uint8_t, 32> scalar, const EcPoint& point,
                     std::span<uint8_t, kEcPrivateKeySize> out) {
  // Nothing is returned or held in a local buffer, so this function leaves the scalar only in
  // `out`.
  uint8_t* p = out.data();
  std::memcpy(p, kPrivateHeader, sizeof kPrivateHeader);
  p += sizeof kPrivateHeader;
  // Copied at full width, leading zeros included, because the header fixes the length at 32.
  std::memcpy(p, scalar.data(), scalar.size());
  p += scalar.size();
  std::memcpy(p, kPrivateMiddle, sizeof kPrivateMiddle);
  p += sizeof kPrivateMiddle;
  // Starts at offset 56 and ends at 121.
  std::memcpy(p, point.data(), point.size());
}

}  // namespace keymint
