// Micro benchmarks of the steps of one EID allocation, and of the same allocation written the
// straightforward OpenSSL 3 way (generic key generation, X509 builder, generic encoders, a fresh
// context per operation) as the baseline the fast path is measured against.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/keymint_steps.h"
#include "keymint/certificate.h"
#include "keymint/eckey.h"
#include "keymint/eidcrypto.h"
#include "keymint/keymint.h"
#include "keymint/pem.h"
#include "types/testing/loghooks.h"

namespace {

// The steps print their diagnostic lines; keep them off the terminal.
struct QuietOutput {
  // The descriptor must outlive the log calls made with it, so a benchmark declares this object
  // before its loop and lets the end of the function restore the output.
  QuietOutput() : fd(open("/dev/null", O_WRONLY)) { types::log::SetOutputFd(fd); }
  ~QuietOutput() {
    // The log goes back to standard output before the close; the other way round it would briefly
    // hold a closed descriptor number.
    types::log::SetOutputFd(1);
    close(fd);
  }
  int fd;
};

// One byte, the leading byte of the fd00::/8 unique local IPv6 range.
const std::vector<uint8_t> kPrefix = {0xfd};

// DoNotOptimize makes the result count as used, so the compiler cannot drop the call being timed.
void BM_DrawSerial(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(keymint::DrawSerial());
}
BENCHMARK(BM_DrawSerial);

void BM_GenerateKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(keymint::EcKeyPair::Generate());
}
BENCHMARK(BM_GenerateKey);

void BM_Sign(benchmark::State& state) {
  types::Result<keymint::EcKeyPair> key = keymint::EcKeyPair::Generate();
  std::array<uint8_t, 32> digest{1};
  for (auto _ : state) benchmark::DoNotOptimize(key->SignDigest(digest));
}
BENCHMARK(BM_Sign);

void BM_MakeCertificate(benchmark::State& state) {
  types::Result<keymint::EcKeyPair> key = keymint::EcKeyPair::Generate();
  // Serial, dates and public key are fixed up front, leaving only MakeCertificate in the loop. The
  // two Unix times lie 631152000 seconds apart, which is 20 years of 365.25 days.
  keymint::CertificateFields f{*keymint::DrawSerial(), 1771000000, 2402152000,
                               keymint::SubjectPublicKeyInfoDer(key->PublicPoint())};
  for (auto _ : state) benchmark::DoNotOptimize(keymint::MakeCertificate(f, *key));
}
BENCHMARK(BM_MakeCertificate);

void BM_ValidityDates(benchmark::State& state) {
  // The clock is read on each pass, so its cost is part of this figure.
  for (auto _ : state) benchmark::DoNotOptimize(keymint::AddCalendarYears(types::Time::Now(), 20));
}
BENCHMARK(BM_ValidityDates);

void BM_ExtractPublicPem(benchmark::State& state) {
  QuietOutput quiet;
  types::Result<keymint::EcKeyPair> key = keymint::EcKeyPair::Generate();
  for (auto _ : state) benchmark::DoNotOptimize(keymint::extractPublicPem(key->PublicPoint()));
}
BENCHMARK(BM_ExtractPublicPem);

void BM_GenerateEid(benchmark::State& state) {
  QuietOutput quiet;
  types::Result<keymint::EcKeyPair> key = keymint::EcKeyPair::Generate();
  // The DER form of the public key is built once, so the loop measures only the derivation of the
  // address from it.
  auto spki = keymint::SubjectPublicKeyInfoDer(key->PublicPoint());
  for (auto _ : state) benchmark::DoNotOptimize(keymint::generateEID(7, kPrefix, spki));
}
BENCHMARK(BM_GenerateEid);

void BM_GenerateLispSignature(benchmark::State& state) {
  QuietOutput quiet;
  types::Result<keymint::EcKeyPair> key = keymint::EcKeyPair::Generate();
  // The same address and IID appear in the text that the baseline signs, "[7]fd12:3456::1".
  types::IpAddr eid = *types::ParseIp("fd12:3456::1");
  for (auto _ : state) benchmark::DoNotOptimize(keymint::generateLispSignature(eid, 7, *key));
}
BENCHMARK(BM_GenerateLispSignature);

void BM_EncodePrivateKey(benchmark::State& state) {
  types::Result<keymint::EcKeyPair> key = keymint::EcKeyPair::Generate();
  for (auto _ : state) benchmark::DoNotOptimize(keymint::encodePrivateKey(*key));
}
BENCHMARK(BM_EncodePrivateKey);

// The crypto steps of one allocation as keymint runs them (the private key encoded too).
void BM_AllocationCryptoSteps(benchmark::State& state) {
  QuietOutput quiet;
  for (auto _ : state) {
    // True adds the private key encoding. Key, serial and certificate are made anew on each pass,
    // because the helper creates them itself.
    benchmark::DoNotOptimize(bench::RunAllocationCryptoSteps(7, kPrefix, true));
  }
}
BENCHMARK(BM_AllocationCryptoSteps);

// handleCreate whole, into a status directory on a memory file system (as /var/run is).
void BM_HandleCreate(benchmark::State& state) {
  QuietOutput quiet;
  // The process id keeps two runs at the same time out of each other's directory.
  std::string dir = "/dev/shm/keymint-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/status");
  types::EIDConfig config;
  config.UUIDandVersion.UUID = *types::ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  config.UUIDandVersion.Version = "1";
  config.DisplayName = "bench";
  config.IID = 7;
  config.Allocate = true;
  // The benchmark argument selects the variant: 0 leaves the private key out of the export, 1
  // includes it.
  config.ExportPrivate = state.range(0) != 0;
  const std::string path = dir + "/status/" + config.Key() + ".json";
  for (auto _ : state) {
    // Each pass hands over its own copy, so a change made to the argument cannot carry into the
    // next pass; the copy is timed too.
    types::EIDConfig c = config;
    keymint::handleCreate(path, c);
  }
  // Cleanup runs after the loop and so outside the timing; the next variant creates the directory
  // again.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HandleCreate)->Arg(0)->Arg(1);

// ---- Baseline: the same crypto the straightforward OpenSSL 3 way --------------------------------

std::string bioText(BIO* bio) {
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out here and stays
  // valid after BIO_free.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void BM_BaselineGenericOpenssl(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");

    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // The value is written into the serial number that the certificate already owns, so only the
    // BIGNUM is freed.
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // The offset is counted from now: 20 * 365 * 86400 = 630720000 seconds, with no leap days.
    X509_gmtime_adj(X509_getm_notAfter(cert), 20L * 365 * 86400);
    // This is the certificate's internal subject name, edited in place and not freed here. In the
    // calls below, length -1 means a NUL-terminated string, position -1 appends, and set 0 starts
    // a new RDN.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "ST", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CA"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "L", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Varid Uvuve"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorel, Inc"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Application Instance"),
                               -1, -1, 0);
    // Issuer equals subject, as a self-signed certificate needs. The name is copied, so its
    // entries must be complete by now.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    // X509_add_ext stores a duplicate, which leaves this one to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(cert, key, EVP_sha256());

    BIO* certPem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certPem, cert);
    BIO* pubPem = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(pubPem, key);
    unsigned char* spki = nullptr;
    // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, hence the
    // OPENSSL_free below.
    int spkiLen = i2d_PUBKEY(key, &spki);
    unsigned char sum[32];
    EVP_Digest(spki, static_cast<size_t>(spkiLen), sum, nullptr, EVP_sha256(), nullptr);

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    const char text[] = "[7]fd12:3456::1";
    unsigned char sig[80];
    // Goes in as the buffer's capacity and comes back as the signature's length. A DER-encoded
    // P-256 signature takes at most 72 bytes, so 80 is enough.
    size_t sigLen = sizeof sig;
    // The terminating NUL is left out, so 15 bytes are signed.
    EVP_DigestSign(md, sig, &sigLen, reinterpret_cast<const unsigned char*>(text), sizeof text - 1);
    EVP_MD_CTX_free(md);

    BIO* privPem = BIO_new(BIO_s_mem());
    // The traditional form writes an "EC PRIVATE KEY" block rather than PKCS#8; the null cipher
    // leaves it unencrypted.
    PEM_write_bio_PrivateKey_traditional(privPem, key, nullptr, nullptr, 0, nullptr, nullptr);
    // Summing the three lengths ties all the PEM outputs to a value the compiler must keep.
    benchmark::DoNotOptimize(bioText(certPem).size() + bioText(pubPem).size() + bioText(privPem).size());

    BIO_free(certPem);
    BIO_free(pubPem);
    BIO_free(privPem);
    OPENSSL_free(spki);
    // The certificate holds its own reference to the public key, so both it and the key are
    // released, on each pass, to keep memory flat over many iterations.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
}
BENCHMARK(BM_BaselineGenericOpenssl);

}  // namespace

BENCHMARK_MAIN();
