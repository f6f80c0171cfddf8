// SHA-256 of image files and signature checks with OpenSSL.
#include "devkit/imagecheck.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include "types/base64.h"
#include "types/recordfile.h"

namespace devkit {
namespace {

// Hashes an image file and checks a signature over the resulting digest with OpenSSL. A digest
// from Sha256OfFile can be compared as text through HexLower or handed to VerifyDigestSignature,
// which parses the certificate, takes its public key and verifies with that. OpenSSL objects live
// in unique_ptrs whose deleter type carries the matching free function, so the early returns
// release them.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

// Takes the oldest queued OpenSSL error, then empties the queue so that leftovers do not turn up
// in a later, unrelated message.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Tries PEM as given, then Base64 around PEM, then Base64 around DER, and returns null when the
// text fits none. From PEM text holding several certificates, only the first is read.
Cert parseCertificate(std::string_view text) {
  auto fromPem = [](std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  };
  if (text.find("-----BEGIN") != std::string_view::npos) return fromPem(text);
  // Blanks and line breaks are dropped so that Base64 wrapped over several lines reaches the
  // decoder as one run.
  std::string compact;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
  }
  types::Result<std::vector<uint8_t>> raw = types::Base64Decode(compact);
  if (!raw) return nullptr;
  std::string_view decoded(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (decoded.find("-----BEGIN") != std::string_view::npos) return fromPem(decoded);
  // d2i_X509 advances the pointer it is given, so it gets a local one; the bytes stay owned by
  // raw.
  const unsigned char* p = raw->data();
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(raw->size())));
}

std::string subjectOf(X509* cert) {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

}  // namespace

bool IsSha256Text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // The cast matters because isxdigit is undefined for negative values, which a plain char above
    // 127 can become.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string HexLower(const Sha256Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : d) {
    // High half first: byte 0xba gives digits[11], 'b', then digits[10], 'a'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

types::Result<Sha256Digest> Sha256OfFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path element. O_NONBLOCK keeps open from
  // waiting on a FIFO without a writer, so that the file type check below gets to refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return types::Error{types::SysErrorText("open", path, errno)};
  struct stat st;
  // The type is read from the open descriptor, not the path, so the file tested is the one that is
  // hashed even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return types::Error{"read " + path + ": not a regular file"};
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return types::Error{"SHA-256: " + opensslError()};
  }
  // The file passes through one 1 MiB buffer, so memory use does not grow with the image size.
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return types::Error{types::SysErrorText("read", path, err)};
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

// The digest goes to EVP_PKEY_verify as it is and is not hashed again, so the signature must have
// been made over the image's SHA-256 itself. Only the given certificate's key is used; its issuer
// and validity dates are not examined here.
types::Status VerifyDigestSignature(const Sha256Digest& digest, const std::vector<uint8_t>& signature,
                                    std::string_view certificate) {
  Cert cert = parseCertificate(certificate);
  if (!cert) {
    ERR_clear_error();
    return types::Error{"the first certificate of CertificateChain cannot be read"};
  }
  Key key(X509_get_pubkey(cert.get()));
  if (!key) return types::Error{"the certificate " + subjectOf(cert.get()) + " holds no usable public key"};
  int type = EVP_PKEY_get_base_id(key.get());
  if (type != EVP_PKEY_EC && type != EVP_PKEY_RSA) {
    return types::Error{"the key of certificate " + subjectOf(cert.get()) + " is neither ECDSA nor RSA"};
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // Naming SHA-256 tells OpenSSL which hash the 32 bytes come from, which PKCS#1 v1.5 encodes into
  // the signature. The padding call is limited to RSA because an EC context does not support it.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      (type == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)) {
    return types::Error{"cannot check the signature: " + opensslError()};
  }
  int rc = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
  ERR_clear_error();
  // Compared with 1, not tested for truth: a mismatch gives 0, but other failures can give a
  // negative value, which would count as true.
  if (rc != 1) {
    return types::Error{"ImageSignature does not match the image digest for the key of certificate " +
                        subjectOf(cert.get())};
  }
  return {};
}

}  // namespace devkit
