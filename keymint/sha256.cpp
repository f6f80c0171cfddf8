// SHA-256 by EVP_Digest* with a fetched implementation and a reused context per thread.
#include "keymint/sha256.h"

#include <openssl/evp.h>

#include <memory>

#include "keymint/eckey.h"
#include "keymint/opensslsetup.h"
#include "types/log.h"

namespace keymint {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

[[noreturn]] void digestFailed() { types::log::Fatalf("SHA-256 failed: {}", OpensslErrorText("no implementation")); }

EVP_MD_CTX* threadContext() {
  // Created on a thread's first hash and freed when that thread exits; callers borrow the pointer
  // and must not free it.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) digestFailed();
  return ctx.get();
}

}  // namespace

const EVP_MD* Sha256Md() {
  // The static initializer runs once even when threads race here, and PrepareOpenssl has to come
  // before the fetch, the first use of OpenSSL.
  static const EVP_MD* md = [] {
    PrepareOpenssl();
    return EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }();
  if (md == nullptr) digestFailed();
  return md;
}

std::array<uint8_t, 32> Sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MD_CTX* ctx = threadContext();
  // Re-initialising discards whatever the thread's previous hash left in the shared context.
  if (EVP_DigestInit_ex2(ctx, Sha256Md(), nullptr) != 1) digestFailed();
  // Parts are joined without separators or lengths, so {"ab", "c"} and {"abc"} give the same
  // digest.
  for (std::span<const uint8_t> part : parts) {
    if (EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) digestFailed();
  }
  std::array<uint8_t, 32> digest;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &n) != 1 || n != digest.size()) digestFailed();
  return digest;
}

}  // namespace keymint
