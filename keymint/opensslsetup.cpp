// OpenSSL set-up: no configuration file, and the kernel's random source as OpenSSL's random
// method (RAND_METHOD is deprecated in OpenSSL 3 but still honoured by RAND_bytes and the key
// and nonce generators of the EC interface).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "keymint/opensslsetup.h"

#include <sys/random.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstddef>

namespace keymint {
namespace {

int kernelRandomBytes(unsigned char* buf, int num) {
  size_t want = num > 0 ? static_cast<size_t>(num) : 0;
  size_t got = 0;
  while (got < want) {
    ssize_t n = getrandom(buf + got, want - got, 0);  // blocks only until the pool is first ready
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    got += static_cast<size_t>(n);
  }
  return 1;
}

// The kernel keeps its own entropy: offered seed material is not needed.
int ignoreSeed(const void*, int) { return 1; }
int ignoreEntropy(const void*, int, double) { return 1; }
int alwaysReady() { return 1; }

const RAND_METHOD kKernelRandom = {ignoreSeed,    kernelRandomBytes, nullptr,
                                   ignoreEntropy, kernelRandomBytes, alwaysReady};

bool prepare() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  return RAND_set_rand_method(&kKernelRandom) == 1;
}

}  // namespace

void PrepareOpenssl() {
  static const bool prepared = prepare();
  (void)prepared;
}

}  // namespace keymint
