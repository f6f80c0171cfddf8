// The three handlers called directly on a temporary status directory: what each publishes,
// prints and logs, what it refuses, and that no private key leaks.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "keymint/certificate.h"
#include "keymint/eckey.h"
#include "keymint/eidcrypto.h"
#include "keymint/keymint.h"
#include "keymint/pem.h"
#include "keymint/testing/testoutput.h"
#include "keymint/testing/testverify.h"
#include "tests/support/tempdir.h"
#include "types/recordfile.h"
#include "types/testing/loghooks.h"

namespace keymint {
namespace {

using testing::CapturedOutput;

constexpr char kUuid[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

std::string text(const types::Bytes& b) { return types::BytesText(b); }

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(statusDir_.c_str(), 0700), 0); }

  static types::EIDConfig config(bool allocate, bool exportPrivate, types::Bytes prefix = std::nullopt) {
    types::EIDConfig c;
    c.UUIDandVersion.UUID = *types::ParseUuid(kUuid);
    c.UUIDandVersion.Version = "1";
    c.DisplayName = "app-one";
    c.IID = 7;
    c.Allocate = allocate;
    c.ExportPrivate = exportPrivate;
    c.AllocationPrefix = std::move(prefix);
    if (c.AllocationPrefix) c.AllocationPrefixLen = static_cast<int64_t>(c.AllocationPrefix->size() * 8);
    return c;
  }
  std::string statusPath(const types::EIDConfig& c) const { return statusDir_ + "/" + c.Key() + ".json"; }

  std::optional<types::EIDStatus> readStatus(const std::string& path) const {
    types::Result<std::string> json = types::ReadRecordFile(path);
    if (!json) return std::nullopt;
    types::EIDStatus s;
    if (!s.DecodeJson(*json)) return std::nullopt;
    return s;
  }
  std::string rawStatus(const std::string& path) const {
    types::Result<std::string> json = types::ReadRecordFile(path);
    return json ? *json : "";
  }

  testsupport::TempDir tmp_{"keymint-handlers", "/tmp"};
  std::string root_ = tmp_.path();
  std::string statusDir_ = root_ + "/status";
};

// ---- handleCreate -----------------------------------------------------------------------------

TEST_F(HandlersTest, AllocatesACompleteIdentityWithoutThePrivateKey) {
  types::EIDConfig c = config(true, false);
  c.PemPrivateKey = types::BytesOf("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  const std::string path = statusPath(c);
  CapturedOutput out;
  handleCreate(path, c);

  std::optional<types::EIDStatus> s = readStatus(path);
  ASSERT_TRUE(s) << out.Text();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(rawStatus(path).find("\"PemPrivateKey\":null"), std::string::npos);

  EXPECT_EQ(s->UUIDandVersion, c.UUIDandVersion);
  EXPECT_EQ(s->DisplayName, "app-one");
  EXPECT_EQ(s->IID, 7u);
  EXPECT_TRUE(s->Allocate);
  EXPECT_FALSE(s->ExportPrivate);
  EXPECT_EQ(s->AllocationPrefix, types::Bytes(std::vector<uint8_t>{0xfd}));
  EXPECT_EQ(s->AllocationPrefixLen, 8);
  EXPECT_FALSE(s->PendingAdd || s->PendingModify || s->PendingDelete);
  EXPECT_FALSE(s->PemPrivateKey.has_value());
  EXPECT_FALSE(s->CreateTime.IsZero());

  // The EID is the prefix and the digest over IID, prefix and the published public key.
  std::vector<uint8_t> spki = testing::PemDer(text(s->PemPublicKey), "PUBLIC KEY");
  ASSERT_EQ(spki.size(), kSpkiSize);
  ASSERT_EQ(s->EID.len, 16);
  EXPECT_EQ(std::vector<uint8_t>(s->EID.bytes.begin(), s->EID.bytes.end()), testing::ExpectedEid(7, {0xfd}, spki));
  EXPECT_EQ(s->EID.String().substr(0, 2), "fd");

  // The certificate carries the same public key, and the signature verifies with it.
  testing::Cert cert = testing::CertFromPem(text(s->PemCert));
  ASSERT_TRUE(cert);
  testing::Pkey pub = testing::PkeyFromSpki(spki);
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), pub.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), pub.get()), 1);
  EXPECT_TRUE(testing::VerifyLispSignature(out.Text(), s->LispSignature, "[7]" + s->EID.String(), pub.get()));

  // The lines of the steps, in order.
  const std::string printed = out.Text();
  const std::string steps[] = {"handleCreate({" + std::string(kUuid) + " 1},7) for app-one\n",
                               "\nnotAfter ",
                               "\npublic -----BEGIN PUBLIC KEY-----\n",
                               "\niidData 00 00 00 07\n",
                               "\nAllocationPrefix fd\n",
                               "\nSUM: (len 32) ",
                               "\nEID: (len 16) " + s->EID.String() + "\n",
                               "\nsigdata (len ",
                               "\nhash (len 32) ",
                               "\nbase64 hash ",
                               "\nr.bytes ",
                               "\nsigres (len ",
                               "\nsignature: " + s->LispSignature + "\n",
                               "handleCreate done for app-one\n"};
  size_t at = 0;
  for (const std::string& step : steps) {
    size_t found = printed.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << printed;
    at = found + step.size() - 1;
  }
  EXPECT_EQ(printed.find("PRIVATE"), std::string::npos) << "no private key anywhere in the output";
}

TEST_F(HandlersTest, ExportedPrivateKeyMatchesAndIsNeverPrinted) {
  types::EIDConfig c = config(true, true, std::vector<uint8_t>{0xfd, 0x12});
  const std::string path = statusPath(c);
  CapturedOutput out;
  handleCreate(path, c);
  std::optional<types::EIDStatus> s = readStatus(path);
  ASSERT_TRUE(s) << out.Text();

  ASSERT_TRUE(s->PemPrivateKey.has_value());
  std::string privatePem = text(s->PemPrivateKey);
  std::vector<uint8_t> der = testing::PemDer(privatePem, "EC PRIVATE KEY");
  ASSERT_EQ(der.size(), kEcPrivateKeySize);
  const unsigned char* p = der.data();
  testing::Pkey priv(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(priv);
  testing::Pkey pub = testing::PkeyFromSpki(testing::PemDer(text(s->PemPublicKey), "PUBLIC KEY"));
  EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1);
  testing::Cert cert = testing::CertFromPem(text(s->PemCert));
  EXPECT_EQ(X509_check_private_key(cert.get(), priv.get()), 1);

  // The two-byte prefix leads the EID and is part of the digest.
  EXPECT_EQ(s->EID.bytes[0], 0xfd);
  EXPECT_EQ(s->EID.bytes[1], 0x12);
  EXPECT_EQ(s->AllocationPrefixLen, 16);
  EXPECT_EQ(std::vector<uint8_t>(s->EID.bytes.begin(), s->EID.bytes.end()),
            testing::ExpectedEid(7, {0xfd, 0x12}, testing::PemDer(text(s->PemPublicKey), "PUBLIC KEY")));

  // Neither the PEM body nor the scalar's hex shows up in what was printed or logged.
  const std::string printed = out.Text();
  EXPECT_EQ(printed.find("PRIVATE"), std::string::npos);
  std::string body = privatePem.substr(privatePem.find('\n') + 1, 40);
  EXPECT_EQ(printed.find(body), std::string::npos);
  EXPECT_EQ(printed.find(types::HexSpaced(der.data() + 7, 8)), std::string::npos);
}

TEST_F(HandlersTest, SameRequestTwiceGivesDifferentIdentities) {
  types::EIDConfig a = config(true, false);
  types::EIDConfig b = config(true, false);
  b.UUIDandVersion.UUID = *types::ParseUuid("00000000-0000-0000-0000-000000000001");
  CapturedOutput out;
  handleCreate(statusPath(a), a);
  handleCreate(statusPath(b), b);
  std::optional<types::EIDStatus> sa = readStatus(statusPath(a));
  std::optional<types::EIDStatus> sb = readStatus(statusPath(b));
  ASSERT_TRUE(sa && sb);
  EXPECT_NE(sa->EID, sb->EID);
  EXPECT_NE(sa->PemPublicKey, sb->PemPublicKey);
}

// A certificate made the way keymint makes its own, for configs that bring one.
std::string givenCertificatePem() {
  types::Result<EcKeyPair> key = EcKeyPair::Generate();
  CertificateFields f{Serial{9}, 1771000000, 2402152000, SubjectPublicKeyInfoDer(key->PublicPoint())};
  return PemEncode("CERTIFICATE", *MakeCertificate(f, *key));
}

TEST_F(HandlersTest, AdoptsAGivenCertificateAsItStands) {
  const std::string certPem = givenCertificatePem();
  const std::string privatePem = "-----BEGIN EC PRIVATE KEY-----\nZ2l2ZW4=\n-----END EC PRIVATE KEY-----\n";
  for (bool exportPrivate : {false, true}) {
    SCOPED_TRACE(exportPrivate);
    types::EIDConfig c = config(false, exportPrivate);
    c.EID = *types::ParseIp("fd00::1234");  // need not match the certificate
    c.LispSignature = "c2lnbmF0dXJl";
    c.PemCert = types::BytesOf("some text before the block\n" + certPem);
    c.PemPrivateKey = types::BytesOf(privatePem);
    const std::string path = statusPath(c);
    CapturedOutput out;
    handleCreate(path, c);
    std::optional<types::EIDStatus> s = readStatus(path);
    ASSERT_TRUE(s) << out.Text();

    EXPECT_EQ(s->EID.String(), "fd00::1234");
    EXPECT_EQ(s->LispSignature, "c2lnbmF0dXJl");
    EXPECT_EQ(s->PemCert, c.PemCert);
    EXPECT_TRUE(s->CreateTime.IsZero());
    EXPECT_FALSE(s->Allocate);
    EXPECT_EQ(s->AllocationPrefix, types::Bytes(std::vector<uint8_t>{0xfd}));
    testing::Cert cert = testing::CertFromPem(certPem);
    testing::Pkey pub = testing::PkeyFromSpki(testing::PemDer(text(s->PemPublicKey), "PUBLIC KEY"));
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), pub.get()), 1);
    if (exportPrivate) {
      EXPECT_EQ(text(s->PemPrivateKey), privatePem);
    } else {
      EXPECT_FALSE(s->PemPrivateKey.has_value()) << "a key handed in is not published unless exported";
      EXPECT_EQ(rawStatus(path).find(types::Base64Encode(*types::BytesOf(privatePem))), std::string::npos);
    }
    EXPECT_EQ(out.Text().find("Z2l2ZW4"), std::string::npos);
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// A given certificate with text around its block is copied into the status as it stands: a
// status that would come out over the read bound is refused with a log line and not written,
// one at the bound is written and reads back.
TEST_F(HandlersTest, AStatusOverTheReadBoundIsNotWritten) {
  types::EIDConfig c = config(false, false);
  c.EID = *types::ParseIp("fd00::1234");
  const std::string certPem = givenCertificatePem();
  const std::string path = statusPath(c);
  auto create = [&](size_t padding, size_t nameLength) {
    c.PemCert = types::BytesOf(std::string(padding, 'p') + "\n" + certPem);
    c.DisplayName.assign(nameLength, 'n');
    ::unlink(path.c_str());
    handleCreate(path, c);
  };
  CapturedOutput out;
  create(0, 0);
  const size_t base = rawStatus(path).size();
  ASSERT_GT(base, 0u) << out.Text();
  // 3 bytes of certificate text are 4 of Base64 in the status; the name adds the rest.
  const size_t missing = types::kMaxRecordFileSize - base;
  create(missing / 4 * 3, missing % 4);
  EXPECT_EQ(rawStatus(path).size(), types::kMaxRecordFileSize);
  EXPECT_TRUE(readStatus(path).has_value());
  create(missing / 4 * 3, missing % 4 + 1);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NE(
      out.Text().find("Refusing to write " + path + ": status of " + std::to_string(types::kMaxRecordFileSize + 1) +
                      " bytes exceeds the limit of " + std::to_string(types::kMaxRecordFileSize) + " bytes by 1\n"),
      std::string::npos);
}

TEST_F(HandlersTest, RefusedGivenIdentitiesLeaveNoStatus) {
  const std::string keyBlock = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
  struct Case {
    types::Bytes pemCert;
    std::string logged;
  } const cases[] = {
      {std::nullopt, "failed to decode PEM block containing certificate\n"},
      {types::BytesOf("not pem at all"), "failed to decode PEM block containing certificate\n"},
      {types::BytesOf(keyBlock), "failed to decode PEM block containing certificate. Type EC PRIVATE KEY\n"},
      {types::BytesOf("-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n"), "ParseCerticate "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    types::EIDConfig cfg = config(false, true);
    cfg.PemCert = c.pemCert;
    CapturedOutput out;
    handleCreate(statusPath(cfg), cfg);
    EXPECT_NE(out.Text().find(c.logged), std::string::npos) << out.Text();
    EXPECT_EQ(out.Text().find("handleCreate done"), std::string::npos);
    EXPECT_FALSE(types::PathExists(statusPath(cfg)));
  }
  EXPECT_TRUE(std::filesystem::is_empty(statusDir_)) << "no file, no temporary";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 1) << "only the status directory";
}

// ---- handleModify -----------------------------------------------------------------------------

// Counts atomic status writes: each renames a temporary of its own out of the status
// directory's parent (consecutive events for one name would be merged by the kernel).
class WriteCounter {
 public:
  explicit WriteCounter(const std::string& statusDir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, statusDir.substr(0, statusDir.rfind('/')).c_str(), IN_MOVED_FROM);
  }
  ~WriteCounter() { ::close(fd_); }
  int Count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return count_;
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) ++count_;
    }
  }

 private:
  int fd_;
  int count_ = 0;
};

class ModifyTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    original_ = config(true, false);
    path_ = statusPath(original_);
    CapturedOutput quiet;
    handleCreate(path_, original_);
    before_ = rawStatus(path_);
    ASSERT_FALSE(before_.empty());
  }
  // Runs handleModify with `next` against the status as published; gives what it printed.
  std::string modify(types::EIDConfig next) {
    std::optional<types::EIDStatus> current = readStatus(path_);
    EXPECT_TRUE(current);
    CapturedOutput out;
    handleModify(path_, next, *current);
    return out.Text();
  }
  types::EIDConfig original_;
  std::string path_;
  std::string before_;
};

TEST_F(ModifyTest, SameVersionChangesNothing) {
  types::EIDConfig next = original_;  // carries the defaulted prefix, as the status does
  next.DisplayName = "renamed";
  WriteCounter writes(statusDir_);
  std::string printed = modify(next);
  EXPECT_NE(printed.find("\nSame version 1 for " + path_ + "\n"), std::string::npos) << printed;
  EXPECT_EQ(writes.Count(), 0);
  EXPECT_EQ(rawStatus(path_), before_);
}

TEST_F(ModifyTest, NewVersionWithTheSameRequestMovesOnlyTheVersion) {
  types::EIDConfig next = original_;
  next.UUIDandVersion.Version = "2";
  next.DisplayName = "renamed";
  next.EID = *types::ParseIp("fd00::1");
  next.PemCert = types::BytesOf("ignored");
  WriteCounter writes(statusDir_);
  std::string printed = modify(next);
  EXPECT_EQ(writes.Count(), 2) << "one write with PendingModify, one with the new version";
  EXPECT_NE(printed.find("handleModify done for renamed\n"), std::string::npos) << printed;

  std::optional<types::EIDStatus> after = readStatus(path_);
  ASSERT_TRUE(after);
  types::EIDStatus old;
  ASSERT_TRUE(old.DecodeJson(before_));
  old.UUIDandVersion.Version = "2";
  EXPECT_EQ(after->EncodeJson(), old.EncodeJson()) << "only UUIDandVersion differs";
  EXPECT_EQ(after->DisplayName, "app-one");
}

TEST_F(ModifyTest, ChangedRequestKeepsTheOldIdentity) {
  struct Case {
    const char* what;
    void (*change)(types::EIDConfig&);
  } const cases[] = {
      {"ExportPrivate turned on", [](types::EIDConfig& c) { c.ExportPrivate = true; }},
      {"prefix left empty again",
       [](types::EIDConfig& c) {
         c.AllocationPrefix = std::nullopt;
         c.AllocationPrefixLen = 0;
       }},
      {"empty instead of absent", [](types::EIDConfig& c) { c.AllocationPrefix = std::vector<uint8_t>{}; }},
      {"Allocate off", [](types::EIDConfig& c) { c.Allocate = false; }},
      {"prefix length", [](types::EIDConfig& c) { c.AllocationPrefixLen = 16; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    types::EIDConfig next = original_;
    next.UUIDandVersion.Version = "2";
    c.change(next);
    std::string printed = modify(next);
    EXPECT_NE(printed.find("handleModify({" + std::string(kUuid) + " 2},7) EIDAllocation changed for app-one\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(rawStatus(path_), before_);
  }
}

// ---- handleDelete -----------------------------------------------------------------------------

TEST_F(ModifyTest, DeleteRemovesTheStatusAndLogsAFailedRemoval) {
  std::optional<types::EIDStatus> current = readStatus(path_);
  ASSERT_TRUE(current);
  CapturedOutput out;
  handleDelete(path_, *current);
  EXPECT_FALSE(types::PathExists(path_));
  EXPECT_NE(out.Text().find("handleDelete({" + std::string(kUuid) + " 1},7) for app-one\n"), std::string::npos);
  EXPECT_NE(out.Text().find("handleDelete done for app-one\n"), std::string::npos);

  out.Clear();
  handleDelete(path_, *current);  // someone else removed it already
  EXPECT_NE(out.Text().find("remove " + path_ + ": No such file or directory\n"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("handleDelete done for app-one\n"), std::string::npos);
}

// ---- Fatal paths ------------------------------------------------------------------------------

TEST_F(HandlersTest, AFailedWriteIsFatal) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  types::EIDStatus eidStatus;
  auto toStderr = [] { types::log::SetOutputFd(2); };
  EXPECT_EXIT((toStderr(), writeEIDStatus(eidStatus, root_ + "/gone/x.json")), ::testing::ExitedWithCode(1),
              "No such file or directory/tmp/keymint-handlers-.*/gone/x.json\n");
}

}  // namespace
}  // namespace keymint
