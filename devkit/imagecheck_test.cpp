// imgcheck's checks: digest text, hashing a regular file only, and signatures over the digest
// with the certificate's key (every accepted certificate form, both key kinds).
#include "devkit/imagecheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "devkit/testing/testcerts.h"
#include "tests/support/programs.h"
#include "types/base64.h"

namespace devkit {
namespace {

using testing::DigestBytes;
using testing::Signer;

// Exercises the digest text check, the file hash and the signature check through their public
// functions, with a temporary file and with keys and certificates from the test Signer. The tests
// share no state and can run in any order. Failure cases also look for fragments of the error
// text, so rewording those messages can break them.
TEST(ImageCheck, DigestTextIsSixtyFourHexDigitsInAnyCase) {
  std::string lower(64, 'a');
  std::string mixed = "ABCdef" + std::string(58, '0');
  EXPECT_TRUE(IsSha256Text(lower));
  EXPECT_TRUE(IsSha256Text(mixed));
  // Each bad text narrowly misses the rule: 63 or 65 characters, none at all, or 64 with a wrong
  // one. 'g' follows the last hex letter, and '/' and '.' come just before '0' in ASCII.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string(""),
                          std::string(62, 'a') + "/."}) {
    EXPECT_FALSE(IsSha256Text(bad)) << bad;
  }
}

TEST(ImageCheck, HashesAFileAndRefusesWhatIsNotARegularFile) {
  char path[] = "/tmp/imagecheck_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  auto digest = Sha256OfFile(path);
  ASSERT_TRUE(digest.ok());
  // The well-known SHA-256 example value for the three bytes "abc".
  EXPECT_EQ(HexLower(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  unlink(path);
  EXPECT_FALSE(Sha256OfFile(path).ok());
  // A directory can be opened read-only, so this case reaches the file type check, unlike the
  // missing file above.
  EXPECT_FALSE(Sha256OfFile("/tmp").ok());
}

// Every accepted certificate form and both key kinds verify a good signature and refuse a
// signature over another digest.
TEST(ImageCheck, SignatureOverTheDigestWithTheCertificateKey) {
  Sha256Digest digest{};
  digest[0] = 1;
  Sha256Digest other = digest;
  // Only the last byte differs, so a comparison that stopped early would be caught.
  other[31] = 7;
  for (Signer::Kind kind : {Signer::Kind::Ecdsa, Signer::Kind::Rsa}) {
    Signer signer(kind);
    std::vector<uint8_t> sig = signer.SignDigest(std::vector<uint8_t>(digest.begin(), digest.end()));
    const std::string& pem = signer.CertificatePem();
    std::string pemBase64 = types::Base64Encode(reinterpret_cast<const uint8_t*>(pem.data()), pem.size());
    for (const std::string& cert : {pem, pemBase64, signer.CertificateDerBase64()}) {
      EXPECT_TRUE(VerifyDigestSignature(digest, sig, cert).ok());
      types::Status wrong = VerifyDigestSignature(other, sig, cert);
      ASSERT_FALSE(wrong.ok());
      EXPECT_NE(wrong.error().text.find("does not match"), std::string::npos) << wrong.error().text;
      // These words are not in the fixed part of the message, so they must come from the
      // certificate's subject.
      EXPECT_NE(wrong.error().text.find("image publisher"), std::string::npos) << wrong.error().text;
    }
  }
}

TEST(ImageCheck, AnotherKeyOrAnUnreadableCertificateFails) {
  Sha256Digest digest{};
  // Both signers are ECDSA, so the refusal comes from the key itself and not from a difference in
  // key type.
  Signer a(Signer::Kind::Ecdsa), b(Signer::Kind::Ecdsa);
  std::vector<uint8_t> sig = a.SignDigest(std::vector<uint8_t>(digest.begin(), digest.end()));
  EXPECT_FALSE(VerifyDigestSignature(digest, sig, b.CertificatePem()).ok());
  // Without a PEM marker this text takes the Base64 path and must end as an unreadable
  // certificate, not as a mismatch.
  types::Status garbage = VerifyDigestSignature(digest, sig, "not a certificate");
  ASSERT_FALSE(garbage.ok());
  EXPECT_NE(garbage.error().text.find("cannot be read"), std::string::npos);
  // An empty signature must fail even with the right certificate.
  EXPECT_FALSE(VerifyDigestSignature(digest, {}, a.CertificatePem()).ok());
}

}  // namespace
}  // namespace devkit
