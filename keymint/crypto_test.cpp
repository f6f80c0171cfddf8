// The identity crypto checked against OpenSSL's own parsers and verifiers: EID derivation,
// LISP signatures, the certificate field by field, key encodings, validity arithmetic, PEM.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "keymint/certificate.h"
#include "keymint/der.h"
#include "keymint/eckey.h"
#include "keymint/eidcrypto.h"
#include "keymint/keyencoding.h"
#include "keymint/opensslsetup.h"
#include "keymint/pem.h"
#include "keymint/testing/testoutput.h"
#include "keymint/testing/testverify.h"

namespace keymint {
namespace {

using testing::CapturedOutput;

std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

using testing::Pkey;
using testing::PkeyFromSpki;

// Sets the process's local zone for a test and restores the previous one afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old, hadOld_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (hadOld_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool hadOld_ = false;
};

// ---- generateEID ------------------------------------------------------------------------------

struct EidCase {
  uint32_t iid;
  std::string prefixHex;
  std::string eidText;
  std::string sumHex;
};

// Expected values computed independently (Python hashlib) over the 91 bytes 0, 1, ..., 90.
const EidCase kEidCases[] = {
    {7, "fd", "fd87:fc57:ae5f:b512:2b0b:6475:c304:cae",
     "87fc57ae5fb5122b0b6475c3040caee7597f00c7581281e888e09a4b55c5880b"},
    {0, "fd12", "fd12:cf2:13ba:50c8:4210:75da:ff2:ee18",
     "0cf213ba50c8421075da0ff2ee188c4eef544c67aadd0294feacf788c08d2c5e"},
    {4294967295, "fd", "fdf3:ab98:427d:bae2:c24f:1eb5:f136:9c5d",
     "f3ab98427dbae2c24f1eb5f1369c5d06f2b7b38e690dc282ede4f51c6c32b65e"},
    {4294967295, "20010db8000000000000000000000001", "2001:db8::1",
     "2972154500c440d5e746cb908c7d1ac9ba6de1452babb00c72b1cd11e0071ada"},
    {1, "101112131415161718191a1b1c1d1e1f20212223", "1011:1213:1415:1617:1819:1a1b:1c1d:1e1f",
     "0d674b67b47c1340bf569127e4141520e5eb0237a6b5ed2cf69b65cd06e497d5"},
    {9, "00000000000000000000ffff", "228.207.154.40",
     "e4cf9a28342686b61b1b5661300df27b50d38d97da8e503a82d92c05af111d6b"},
};

std::string spacedHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out.push_back(' ');
    out.append(hex, i, 2);
  }
  return out;
}

TEST(GenerateEid, MatchesIndependentDigestAndPrintsItsInputs) {
  std::vector<uint8_t> spki(91);
  for (size_t i = 0; i < spki.size(); ++i) spki[i] = static_cast<uint8_t>(i);
  for (const EidCase& c : kEidCases) {
    SCOPED_TRACE(c.eidText);
    CapturedOutput out;
    types::IpAddr eid = generateEID(c.iid, hexBytes(c.prefixHex), spki);
    EXPECT_EQ(eid.len, 16);
    EXPECT_EQ(eid.String(), c.eidText);
    char iid[16];
    std::snprintf(iid, sizeof iid, "%08x", c.iid);
    EXPECT_EQ(out.Text(), "iidData " + spacedHex(iid) + "\nAllocationPrefix " + spacedHex(c.prefixHex) +
                              "\nSUM: (len 32) " + spacedHex(c.sumHex) + "\n");
  }
}

// ---- LISP signature ---------------------------------------------------------------------------

TEST(LispSignature, VerifiesWithOpensslIncludingShortIntegers) {
  types::Result<EcKeyPair> key = EcKeyPair::Generate();
  ASSERT_TRUE(key.ok());
  std::array<uint8_t, kSpkiSize> spki = SubjectPublicKeyInfoDer(key->PublicPoint());
  Pkey pub = PkeyFromSpki({spki.begin(), spki.end()});
  ASSERT_TRUE(pub);
  types::IpAddr eid = *types::ParseIp("fd12:3456::1");
  const std::string sigdata = "[42]fd12:3456::1";

  bool sawShort = false;
  CapturedOutput out;
  for (int i = 0; i < 5000 && !sawShort; ++i) {
    out.Clear();
    types::Result<std::string> sig = generateLispSignature(eid, 42, *key);
    ASSERT_TRUE(sig.ok());
    size_t rLen = 0, sLen = 0;
    ASSERT_TRUE(testing::VerifyLispSignature(out.Text(), *sig, sigdata, pub.get(), &rLen, &sLen)) << out.Text();
    if (rLen < 32 || sLen < 32) {
      sawShort = true;
      EXPECT_LT(sig->size(), 88u) << "a short integer shortens the Base64 text";
      EXPECT_NE(out.Text().find("sigres (len " + std::to_string(rLen + sLen) + "): "), std::string::npos);
    } else {
      EXPECT_EQ(sig->size(), 88u);
    }
  }
  EXPECT_TRUE(sawShort) << "no signature with a short r or s in 5000 tries";
  EXPECT_NE(out.Text().find("sigdata (len 16) [42]fd12:3456::1\n"), std::string::npos);
  EXPECT_NE(out.Text().find("hash (len 32) "), std::string::npos);
  EXPECT_NE(out.Text().find("base64 hash "), std::string::npos);
}

// ---- Certificate ------------------------------------------------------------------------------

struct CertificateFixture : ::testing::Test {
  void SetUp() override {
    types::Result<EcKeyPair> generated = EcKeyPair::Generate();
    ASSERT_TRUE(generated.ok());
    key.emplace(std::move(*generated));
  }
  testing::Cert Make(const Serial& serial, int64_t notBefore, int64_t notAfter) {
    CertificateFields f{serial, notBefore, notAfter, SubjectPublicKeyInfoDer(key->PublicPoint())};
    types::Result<std::vector<uint8_t>> der = MakeCertificate(f, *key);
    EXPECT_TRUE(der.ok());
    if (!der.ok()) return nullptr;
    const unsigned char* p = der->data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    EXPECT_EQ(p, der->data() + der->size()) << "the certificate is one complete DER value";
    return testing::Cert(cert);
  }
  std::optional<EcKeyPair> key;
};

TEST_F(CertificateFixture, EveryFieldAsSpecified) {
  Serial serial = {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const int64_t notBefore = 1771000000;  // 2026-02-13T16:26:40Z
  const int64_t notAfter = 2402152000;   // 2046-02-13T16:26:40Z
  auto cert = Make(serial, notBefore, notAfter);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  BIGNUM* got = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  BIGNUM* want = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  EXPECT_EQ(BN_cmp(got, want), 0);
  EXPECT_FALSE(BN_is_negative(got));
  BN_free(got);
  BN_free(want);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  // Subject: five RDNs of one PrintableString each, in order; the issuer is the same name.
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  struct Want {
    int nid;
    const char* value;
  } const wants[] = {{NID_countryName, "US"},
                     {NID_stateOrProvinceName, "CA"},
                     {NID_localityName, "Varid Uvuve"},
                     {NID_organizationName, "Quorel, Inc"},
                     {NID_commonName, "Application Instance"}};
  ASSERT_EQ(X509_NAME_entry_count(subject), 5);
  for (int i = 0; i < 5; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    EXPECT_EQ(X509_NAME_ENTRY_set(e), i) << "one attribute per RDN";
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), wants[i].nid);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    EXPECT_EQ(ASN1_STRING_type(v), V_ASN1_PRINTABLESTRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                          static_cast<size_t>(ASN1_STRING_length(v))),
              wants[i].value);
  }

  // Validity: UTC to the second, UTCTime before 2050.
  const ASN1_TIME* nb = X509_get0_notBefore(cert.get());
  const ASN1_TIME* na = X509_get0_notAfter(cert.get());
  EXPECT_EQ(ASN1_STRING_type(nb), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(na), V_ASN1_UTCTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(nb))), "260213162640Z");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(na))), "460213162640Z");

  // Exactly one extension: basic constraints, critical, CA, no path length.
  ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_basic_constraints);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(ext));
  ASSERT_NE(bc, nullptr);
  EXPECT_NE(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);

  // The key is the pair's own, named curve, uncompressed; the self-signature verifies.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  unsigned char* spki = nullptr;
  int spkiLen = i2d_PUBKEY(pub, &spki);
  std::array<uint8_t, kSpkiSize> ours = SubjectPublicKeyInfoDer(key->PublicPoint());
  EXPECT_EQ(std::vector<uint8_t>(spki, spki + spkiLen), std::vector<uint8_t>(ours.begin(), ours.end()));
  OPENSSL_free(spki);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
  EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK);
}

TEST_F(CertificateFixture, SerialIsAnUnsignedIntegerOfUpTo128Bits) {
  const Serial serials[] = {
      Serial{}, Serial{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, Serial{0x7f, 0xff},
      Serial{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
  for (const Serial& serial : serials) {
    auto cert = Make(serial, 1771000000, 2402152000);
    ASSERT_TRUE(cert);
    BIGNUM* got = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    BIGNUM* want = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    EXPECT_EQ(BN_cmp(got, want), 0);
    EXPECT_FALSE(BN_is_negative(got));
    BN_free(got);
    BN_free(want);
  }
}

TEST_F(CertificateFixture, GeneralizedTimeFrom2050) {
  const int64_t notBefore = 2524607999;  // 2049-12-31T23:59:59Z
  const int64_t notAfter = 2524608000;   // 2050-01-01T00:00:00Z
  auto cert = Make(Serial{1}, notBefore, notAfter);
  ASSERT_TRUE(cert);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_get0_notAfter(cert.get())))),
            "20500101000000Z");
}

TEST(Asn1Time, FormByYear) {
  struct Case {
    int64_t unix;
    uint8_t tag;
    const char* text;
  } const cases[] = {
      {-631152001, der::kGeneralizedTime, "19491231235959Z"}, {-631152000, der::kUtcTime, "500101000000Z"},
      {2524607999, der::kUtcTime, "491231235959Z"},           {2524608000, der::kGeneralizedTime, "20500101000000Z"},
      {4107542400, der::kGeneralizedTime, "21000301000000Z"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(AppendAsn1Time(out, c.unix).ok());
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], c.tag) << c.text;
    EXPECT_EQ(std::string(out.begin() + 2, out.end()), c.text);
    EXPECT_EQ(out[1], out.size() - 2);
  }
  std::vector<uint8_t> out;
  EXPECT_FALSE(AppendAsn1Time(out, 253402300800).ok()) << "year 10000";
}

// ---- Validity arithmetic ----------------------------------------------------------------------

int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

TEST(AddCalendarYears, SameDayAndTimeWithTheFebruaryRollOver) {
  ZoneScope zone("UTC");
  struct Case {
    int64_t from, to;
  } const cases[] = {
      {utc(2026, 2, 13, 16, 26, 40), utc(2046, 2, 13, 16, 26, 40)},
      {utc(2028, 2, 29, 12, 0, 0), utc(2048, 2, 29, 12, 0, 0)},     // leap to leap
      {utc(2080, 2, 29, 23, 59, 59), utc(2100, 3, 1, 23, 59, 59)},  // 2100 has no 29 February
      {utc(2031, 12, 31, 23, 59, 59), utc(2051, 12, 31, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    types::Time t;
    t.unixSeconds = c.from;
    t.nanos = 123456789;
    types::Time later = AddCalendarYears(t, 20);
    EXPECT_EQ(later.unixSeconds, c.to);
    EXPECT_EQ(later.nanos, 123456789);
    EXPECT_EQ(later.offsetSeconds, 0);
  }
}

TEST(AddCalendarYears, KeepsTheLocalTimeOfDayAcrossDaylightSaving) {
  ZoneScope zone("Europe/Berlin");
  types::Time winter;
  winter.unixSeconds = utc(2026, 1, 15, 9, 0, 0);  // 10:00 CET
  types::Time later = AddCalendarYears(winter, 20);
  EXPECT_EQ(later.unixSeconds, utc(2046, 1, 15, 9, 0, 0));
  EXPECT_EQ(later.offsetSeconds, 3600);
  EXPECT_EQ(later.Display(), "2046-01-15 10:00:00 +0100 CET");
}

// ---- Key encodings ----------------------------------------------------------------------------

TEST(KeyEncoding, SameBytesAsOpensslEncoders) {
  types::Result<EcKeyPair> key = EcKeyPair::Generate();
  ASSERT_TRUE(key.ok());
  CapturedOutput out;
  types::Result<std::string> privatePem = encodePrivateKey(*key);
  ASSERT_TRUE(privatePem.ok());
  types::Result<PublicKeyPem> publicPem = extractPublicPem(key->PublicPoint());
  ASSERT_TRUE(publicPem.ok());
  EXPECT_EQ(out.Text(), "public " + publicPem->pem + "\n") << "the private key is never printed";

  // Read back through OpenSSL's PEM decoders, then re-encoded by OpenSSL: identical bytes.
  BIO* bio = BIO_new_mem_buf(privatePem->data(), static_cast<int>(privatePem->size()));
  Pkey priv(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(priv);
  std::optional<PemBlock> block = PemDecodeFirst(*privatePem);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "EC PRIVATE KEY");
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(priv.get(), &der);
  EXPECT_EQ(std::vector<uint8_t>(der, der + n), block->bytes);
  OPENSSL_free(der);

  Pkey pub = PkeyFromSpki(publicPem->der);
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1) << "the private key matches the public key";
  der = nullptr;
  n = i2d_PUBKEY(priv.get(), &der);
  EXPECT_EQ(std::vector<uint8_t>(der, der + n), publicPem->der);
  OPENSSL_free(der);
}

TEST(KeyEncoding, PublicKeyOfAGivenCertificateKey) {
  CapturedOutput out;
  Pkey rsa(EVP_RSA_gen(1024));
  ASSERT_TRUE(rsa);
  types::Result<PublicKeyPem> pem = extractPublicPem(rsa.get());
  ASSERT_TRUE(pem.ok());
  Pkey back = PkeyFromSpki(pem->der);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(rsa.get(), back.get()), 1);

  Pkey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed);
  out.Clear();
  EXPECT_FALSE(extractPublicPem(ed.get()).ok());
  EXPECT_NE(out.Text().find("MarshalPKIXPublicKey for ED25519 public key failed:"), std::string::npos) << out.Text();
  out.Clear();
  EXPECT_FALSE(extractPublicPem(static_cast<const EVP_PKEY*>(nullptr)).ok());
  EXPECT_NE(out.Text().find("MarshalPKIXPublicKey for <nil> failed:"), std::string::npos) << out.Text();
}

// ---- PEM and DER ------------------------------------------------------------------------------

// The expectations come from OpenSSL's own encoders, not from the Base64 writer PemEncode uses.
std::string OpensslBase64(const uint8_t* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string OpensslPem(const char* type, const std::vector<uint8_t>& der) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return "<failed>";
  // It answers the count of Base64 bytes it wrote, so 0 for an empty body: the text tells.
  PEM_write_bio(bio.get(), type, "", der.data(), static_cast<long>(der.size()));
  char* text = nullptr;
  long n = BIO_get_mem_data(bio.get(), &text);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : "<failed>";
}

TEST(Pem, LinesOf64AndFirstBlockDecoding) {
  std::vector<uint8_t> der(100);
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i * 7);
  std::string pem = PemEncode("CERTIFICATE", der);
  std::vector<std::string> lines;
  for (size_t at = 0; at < pem.size();) {
    size_t nl = pem.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "every line ends in a line feed";
    lines.push_back(pem.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3], OpensslBase64(der.data() + 96, 4));
  EXPECT_EQ(pem, OpensslPem("CERTIFICATE", der));
  EXPECT_EQ(lines[4], "-----END CERTIFICATE-----");

  struct Case {
    std::string text;
    std::optional<std::string> type;
  } const cases[] = {
      {pem, "CERTIFICATE"},
      {"leading text\n" + pem + "trailing", "CERTIFICATE"},
      {"-----BEGIN BROKEN-----\n!!!!\n-----END BROKEN-----\n" + pem, "CERTIFICATE"},
      {"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n" + pem, "EC PRIVATE KEY"},
      {"no pem here", std::nullopt},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<PemBlock> block = PemDecodeFirst(c.text);
    ASSERT_EQ(block.has_value(), c.type.has_value()) << c.text;
    if (!block) continue;
    EXPECT_EQ(block->type, *c.type);
    if (block->type == "CERTIFICATE") {
      EXPECT_EQ(block->bytes, der);
    }
  }
}

// Each size ends its last line differently: padding of 0, 1 or 2 characters, a full line, none.
TEST(Pem, EncodingMatchesOpensslsPemWriter) {
  for (size_t size : {0, 1, 2, 3, 47, 48, 49, 95, 96, 97, 121}) {
    std::vector<uint8_t> der(size);
    for (size_t i = 0; i < size; ++i) der[i] = static_cast<uint8_t>(255 - i * 13);
    EXPECT_EQ(PemEncode("EC PRIVATE KEY", der), OpensslPem("EC PRIVATE KEY", der)) << size << " bytes";
  }
}

TEST(Der, MinimalLengthsAndIntegers) {
  struct Case {
    size_t contentSize;
    std::vector<uint8_t> header;
  } const lengths[] = {{0, {0x04, 0x00}},
                       {127, {0x04, 0x7f}},
                       {128, {0x04, 0x81, 0x80}},
                       {255, {0x04, 0x81, 0xff}},
                       {256, {0x04, 0x82, 0x01, 0x00}}};
  for (const Case& c : lengths) {
    der::Writer prim;
    prim.Primitive(der::kOctetString, std::vector<uint8_t>(c.contentSize));
    EXPECT_EQ(std::vector<uint8_t>(prim.bytes().begin(), prim.bytes().begin() + c.header.size()), c.header);
    der::Writer nested;
    size_t mark = nested.Begin(der::kOctetString);
    nested.Raw(std::vector<uint8_t>(c.contentSize));
    nested.End(mark);
    EXPECT_EQ(nested.bytes(), prim.bytes()) << c.contentSize;
  }
  struct IntCase {
    std::vector<uint8_t> magnitude, encoded;
  } const ints[] = {{{}, {0x02, 0x01, 0x00}},
                    {{0x00, 0x00}, {0x02, 0x01, 0x00}},
                    {{0x00, 0x7f}, {0x02, 0x01, 0x7f}},
                    {{0x80}, {0x02, 0x02, 0x00, 0x80}},
                    {{0x00, 0x01, 0x02}, {0x02, 0x02, 0x01, 0x02}}};
  for (const IntCase& c : ints) {
    der::Writer w;
    w.UnsignedInteger(c.magnitude);
    EXPECT_EQ(w.bytes(), c.encoded);
  }
}

// Draws served from a reserve are never served twice: an allocation's serial, key and nonces
// all differ, also past the reserve's end (the kernel serves the rest), and after it.
TEST(RandomReserve, EveryDrawIsFresh) {
  std::vector<std::vector<uint8_t>> draws;
  auto draw = [&](size_t n) {
    std::vector<uint8_t> b(n);
    ASSERT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
    EXPECT_NE(b, std::vector<uint8_t>(n, 0));
    for (const auto& earlier : draws)
      EXPECT_NE(std::vector<uint8_t>(b.begin(), b.begin() + 16),
                std::vector<uint8_t>(earlier.begin(), earlier.begin() + 16));
    draws.push_back(std::move(b));
  };
  {
    RandomReserve reserve(64);
    for (size_t n : {16, 32, 16, 33, 33}) draw(n);
  }
  draw(33);
}

}  // namespace
}  // namespace keymint
