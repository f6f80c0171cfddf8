// OpenSSL set-up: no configuration file, and the kernel's random source as OpenSSL's random
// method (RAND_METHOD is deprecated in OpenSSL 3 but still honoured by RAND_bytes and the key
// and nonce generators of the EC interface).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "keymint/opensslsetup.h"

#include <sys/random.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace keymint {
namespace {

// The bytes of the thread's live RandomReserve not yet served: buf[pos, len).
struct Reserve {
  unsigned char buf[RandomReserve::kMaxBytes];
  size_t pos = 0;
  size_t len = 0;
};
thread_local Reserve reserve;

bool fillFromKernel(unsigned char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = getrandom(buf + got, want - got, 0);  // blocks only until the pool is first ready
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

int kernelRandomBytes(unsigned char* buf, int num) {
  size_t want = num > 0 ? static_cast<size_t>(num) : 0;
  if (reserve.len - reserve.pos >= want) {
    std::memcpy(buf, reserve.buf + reserve.pos, want);
    OPENSSL_cleanse(reserve.buf + reserve.pos, want);
    reserve.pos += want;
    return 1;
  }
  return fillFromKernel(buf, want) ? 1 : 0;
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

RandomReserve::RandomReserve(size_t bytes) {
  PrepareOpenssl();
  const size_t want = std::min(bytes, kMaxBytes);
  reserve.pos = 0;
  reserve.len = fillFromKernel(reserve.buf, want) ? want : 0;  // on failure every draw asks the kernel
}

RandomReserve::~RandomReserve() {
  OPENSSL_cleanse(reserve.buf, sizeof reserve.buf);
  reserve.pos = 0;
  reserve.len = 0;
}

}  // namespace keymint
