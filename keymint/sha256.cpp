// SHA-256 by OpenSSL's SHA256_* functions (deprecated in OpenSSL 3, still maintained).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "keymint/sha256.h"

#include <openssl/sha.h>

namespace keymint {

std::array<uint8_t, 32> Sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  for (std::span<const uint8_t> part : parts) SHA256_Update(&ctx, part.data(), part.size());
  std::array<uint8_t, 32> digest;
  SHA256_Final(digest.data(), &ctx);
  return digest;
}

}  // namespace keymint
