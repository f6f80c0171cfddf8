// OpenSSL set-up: no configuration file, the default provider for the algorithms, and a small
// built-in provider whose random generator reads the kernel's random source; it is installed as
// the type of the library's primary, public and private generators, so RAND_bytes, the key
// generator and the signature nonces all draw from getrandom (or from the thread's reserve).
#include "keymint/opensslsetup.h"

#include <sys/random.h>

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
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

bool kernelRandomBytes(unsigned char* buf, size_t want) {
  if (reserve.len - reserve.pos >= want) {
    std::memcpy(buf, reserve.buf + reserve.pos, want);
    OPENSSL_cleanse(reserve.buf + reserve.pos, want);
    reserve.pos += want;
    return true;
  }
  return fillFromKernel(buf, want);
}

// ---- The kernel random generator, as a provider's EVP_RAND -------------------------------------

constexpr char kProviderName[] = "keymint-kernel-random";
constexpr char kRandomName[] = "KERNEL-RANDOM";
constexpr char kRandomProperties[] = "provider=keymint-kernel-random";
constexpr unsigned int kStrengthBits = 256;   // what getrandom's pool offers
constexpr size_t kMaxRequestBytes = 1 << 16;  // a request OpenSSL splits into parts of at most this

// The generator keeps no state: its context only records whether it is instantiated.
struct RandomContext {
  int state = EVP_RAND_STATE_UNINITIALISED;
};

void* randomNew(void*, void*, const OSSL_DISPATCH*) { return new (std::nothrow) RandomContext; }
void randomFree(void* ctx) { delete static_cast<RandomContext*>(ctx); }

int randomInstantiate(void* ctx, unsigned int strength, int, const unsigned char*, size_t, const OSSL_PARAM[]) {
  if (strength > kStrengthBits) return 0;
  static_cast<RandomContext*>(ctx)->state = EVP_RAND_STATE_READY;
  return 1;
}

int randomUninstantiate(void* ctx) {
  static_cast<RandomContext*>(ctx)->state = EVP_RAND_STATE_UNINITIALISED;
  return 1;
}

// Offered additional input is not needed: the kernel keeps its own entropy.
int randomGenerate(void* ctx, unsigned char* out, size_t outlen, unsigned int strength, int, const unsigned char*,
                   size_t) {
  auto* c = static_cast<RandomContext*>(ctx);
  if (c->state != EVP_RAND_STATE_READY || strength > kStrengthBits) return 0;
  if (kernelRandomBytes(out, outlen)) return 1;
  c->state = EVP_RAND_STATE_ERROR;
  return 0;
}

// getrandom may be called from any thread at once: no lock is needed.
int randomEnableLocking(void*) { return 1; }

int randomGetParams(void* ctx, OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
  if (p != nullptr && !OSSL_PARAM_set_int(p, static_cast<RandomContext*>(ctx)->state)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
  if (p != nullptr && !OSSL_PARAM_set_uint(p, kStrengthBits)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, kMaxRequestBytes)) return 0;
  return 1;
}

const OSSL_PARAM* randomGettableParams(void*, void*) {
  static const OSSL_PARAM kGettable[] = {OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
                                         OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
                                         OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr), OSSL_PARAM_END};
  return kGettable;
}

// OpenSSL's dispatch tables hold every function as a generic function pointer.
using DispatchFunction = void (*)();
template <class F>
DispatchFunction asDispatch(F* f) {
  return reinterpret_cast<DispatchFunction>(f);
}

const OSSL_DISPATCH kRandomFunctions[] = {{OSSL_FUNC_RAND_NEWCTX, asDispatch(randomNew)},
                                          {OSSL_FUNC_RAND_FREECTX, asDispatch(randomFree)},
                                          {OSSL_FUNC_RAND_INSTANTIATE, asDispatch(randomInstantiate)},
                                          {OSSL_FUNC_RAND_UNINSTANTIATE, asDispatch(randomUninstantiate)},
                                          {OSSL_FUNC_RAND_GENERATE, asDispatch(randomGenerate)},
                                          {OSSL_FUNC_RAND_ENABLE_LOCKING, asDispatch(randomEnableLocking)},
                                          {OSSL_FUNC_RAND_GET_CTX_PARAMS, asDispatch(randomGetParams)},
                                          {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, asDispatch(randomGettableParams)},
                                          {0, nullptr}};

const OSSL_ALGORITHM kRandomAlgorithms[] = {{kRandomName, kRandomProperties, kRandomFunctions, nullptr},
                                            {nullptr, nullptr, nullptr, nullptr}};

const OSSL_ALGORITHM* providerQuery(void*, int operation, int* noCache) {
  *noCache = 0;
  return operation == OSSL_OP_RAND ? kRandomAlgorithms : nullptr;
}

const OSSL_DISPATCH kProviderFunctions[] = {{OSSL_FUNC_PROVIDER_QUERY_OPERATION, asDispatch(providerQuery)},
                                            {0, nullptr}};

int providerInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  *out = kProviderFunctions;
  *provctx = nullptr;
  return 1;
}

// The loaded providers, kept for the whole process.
OSSL_PROVIDER* kernelRandomProvider = nullptr;
OSSL_PROVIDER* defaultProvider = nullptr;

// Loading a provider by hand ends the implicit loading of the default one: both are loaded.
bool prepare() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1 ||
      OSSL_PROVIDER_add_builtin(nullptr, kProviderName, providerInit) != 1) {
    return false;
  }
  kernelRandomProvider = OSSL_PROVIDER_load(nullptr, kProviderName);
  defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
  return kernelRandomProvider != nullptr && defaultProvider != nullptr &&
         RAND_set_DRBG_type(nullptr, kRandomName, kRandomProperties, nullptr, nullptr) == 1;
}

}  // namespace

bool PrepareOpenssl() {
  static const bool prepared = prepare();
  return prepared;
}

bool DrawRandom(std::span<uint8_t> out) { return kernelRandomBytes(out.data(), out.size()); }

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
