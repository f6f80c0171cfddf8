// The keymint program as its client meets it: started for real in a private mount namespace,
// driven through its config directory, judged by its status directory, markers and output.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keymint/certificate.h"
#include "keymint/eckey.h"
#include "keymint/pem.h"
#include "keymint/testing/programtest.h"
#include "tests/support/agentrun.h"
#include "tests/support/breakablefs.h"
#include "tests/support/hostilefiles.h"
#include "types/eidtypes.h"
#include "types/recordfile.h"
#include "watch/testing/overflow.h"

namespace {

using namespace keymint::testing;  // the fixture and its helpers

TEST_F(KeymintProgram, VersionAndUsage) {
  EXPECT_EQ(run({"-v"}), 0);
  std::string out = log();
  EXPECT_EQ(out.rfind(std::string(KEYMINT_BINARY) + ": ", 0), 0u) << out;
  EXPECT_GT(out.size(), std::string(KEYMINT_BINARY).size() + 3) << "a version text follows";
  EXPECT_EQ(out.back(), '\n');
  EXPECT_FALSE(fs::exists("/var/tmp/keymint")) << "-v touches no directory";
  EXPECT_FALSE(fs::exists("/var/run/keymint"));

  for (const char* asked : {"--version", "--v"}) {
    fs::remove(kLogPath);
    EXPECT_EQ(run({asked}), 0);
    EXPECT_EQ(log(), out) << asked;
  }
  fs::remove(kLogPath);
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(log().find("usage: keymint [--help] [--version]\n"), 0u) << log();
  struct Mistake {
    const char* arg;
    std::string says;
  };
  for (const Mistake& m :
       {Mistake{"-x", "keymint: unknown option -x\nTry 'keymint --help'.\n"},
        Mistake{"extra", "keymint: unexpected argument extra (keymint takes none)\nTry 'keymint --help'.\n"}}) {
    fs::remove(kLogPath);
    EXPECT_EQ(run({m.arg}), 2);
    EXPECT_EQ(log(), m.says);
    EXPECT_FALSE(fs::exists("/var/tmp/keymint"));
  }
}

TEST_F(KeymintProgram, StartsWithAllDirectoriesMissingAndAllocates) {
  startReady();
  for (const char* d : {"/var/tmp/keymint", kConfigDir, "/var/run/keymint", kStatusDir}) {
    struct stat st;
    ASSERT_EQ(::lstat(d, &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  EXPECT_TRUE(logged("Starting keymint\n"));

  types::EIDConfig hidden = eidConfig(1, "1", true, false);
  types::EIDConfig exported = eidConfig(2, "1", true, true);
  writeConfig(hidden);
  writeConfig(exported);
  std::optional<types::EIDStatus> a = waitStatus(hidden);
  std::optional<types::EIDStatus> b = waitStatus(exported);
  ASSERT_TRUE(a && b) << log();

  EXPECT_FALSE(a->PemPrivateKey.has_value());
  EXPECT_NE(readFile(statusPath(hidden)).find("\"PemPrivateKey\":null"), std::string::npos);
  EXPECT_EQ(a->EID.String().substr(0, 2), "fd");
  EXPECT_FALSE(a->CreateTime.IsZero());
  ASSERT_TRUE(b->PemPrivateKey.has_value());
  EXPECT_EQ(keymint::PemDecodeFirst(types::BytesText(b->PemPrivateKey))->type, "EC PRIVATE KEY");
  EXPECT_TRUE(waitLogged("handleCreate done for app-2\n"));
  EXPECT_EQ(log().find("PRIVATE KEY"), std::string::npos) << "no private key in the output";
  struct stat st;
  ASSERT_EQ(::stat(statusPath(hidden).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(KeymintProgram, StaleRestartedRemovedAndRestartAnswered) {
  makeDirectories();
  std::ofstream(std::string(kStatusDir) + "/restarted").close();
  types::EIDConfig c = eidConfig(3, "1", true, false);
  writeConfig(c);
  start();
  ASSERT_TRUE(waitStatus(c)) << log();
  EXPECT_FALSE(fs::exists(std::string(kStatusDir) + "/restarted")) << "gone before the first status";
  EXPECT_TRUE(logged("CleanupRestarted(keymint)\n"));

  std::ofstream(std::string(kConfigDir) + "/restart").close();
  EXPECT_TRUE(WaitFor([] { return fs::exists(std::string(kStatusDir) + "/restarted"); })) << log();
  EXPECT_TRUE(waitLogged("handleRestart(true)\n"));
}

// A certificate as another party would hand it in.
std::string givenCertificatePem() {
  types::Result<keymint::EcKeyPair> key = keymint::EcKeyPair::Generate();
  keymint::CertificateFields f{keymint::Serial{5}, 1771000000, 2402152000,
                               keymint::SubjectPublicKeyInfoDer(key->PublicPoint())};
  return keymint::PemEncode("CERTIFICATE", *keymint::MakeCertificate(f, *key));
}

TEST_F(KeymintProgram, AdoptsAGivenCertificateAndRefusesAKeyBlock) {
  startReady();
  types::EIDConfig given = eidConfig(4, "1", false, false);
  given.EID = *types::ParseIp("fd00::4");
  given.LispSignature = "c2ln";
  given.PemCert = types::BytesOf(givenCertificatePem());
  given.PemPrivateKey = types::BytesOf("-----BEGIN EC PRIVATE KEY-----\nc2VjcmV0\n-----END EC PRIVATE KEY-----\n");
  writeConfig(given);
  std::optional<types::EIDStatus> s = waitStatus(given);
  ASSERT_TRUE(s) << log();
  EXPECT_EQ(s->EID.String(), "fd00::4");
  EXPECT_EQ(s->LispSignature, "c2ln");
  EXPECT_TRUE(s->CreateTime.IsZero());
  EXPECT_EQ(keymint::PemDecodeFirst(types::BytesText(s->PemPublicKey))->type, "PUBLIC KEY");
  EXPECT_FALSE(s->PemPrivateKey.has_value()) << "not exported, so not published";

  types::EIDConfig keyBlock = eidConfig(5, "1", false, true);
  keyBlock.PemCert = types::BytesOf("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  writeConfig(keyBlock);
  EXPECT_TRUE(waitLogged("failed to decode PEM block containing certificate. Type EC PRIVATE KEY\n")) << log();
  EXPECT_FALSE(fs::exists(statusPath(keyBlock)));
  EXPECT_EQ(log().find("c2VjcmV0"), std::string::npos);
  EXPECT_TRUE(running());
}

TEST_F(KeymintProgram, ModifyThenDelete) {
  startReady();
  types::EIDConfig c = eidConfig(6, "1", true, false);
  c.AllocationPrefix = std::vector<uint8_t>{0xfd};  // as the status will hold it
  c.AllocationPrefixLen = 8;
  writeConfig(c);
  std::optional<types::EIDStatus> first = waitStatus(c);
  ASSERT_TRUE(first) << log();

  writeConfig(c);  // same version again
  EXPECT_TRUE(waitLogged("Same version 1 for " + statusPath(c) + "\n")) << log();

  c.UUIDandVersion.Version = "2";
  writeConfig(c);
  EXPECT_TRUE(waitLogged("handleModify done for app-6\n")) << log();
  std::optional<types::EIDStatus> second = readStatus(statusPath(c));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->UUIDandVersion.Version, "2");
  EXPECT_FALSE(second->PendingModify);
  EXPECT_EQ(second->EID, first->EID);
  EXPECT_EQ(second->PemCert, first->PemCert);

  c.UUIDandVersion.Version = "3";
  c.ExportPrivate = true;
  writeConfig(c);
  EXPECT_TRUE(waitLogged("handleModify({" + std::string(kUuid) + " 3},6) EIDAllocation changed for app-6\n")) << log();
  std::optional<types::EIDStatus> third = readStatus(statusPath(c));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->UUIDandVersion.Version, "2");
  EXPECT_FALSE(third->PemPrivateKey.has_value()) << "turning export on later publishes nothing";

  ASSERT_EQ(::unlink((std::string(kConfigDir) + "/" + fileName(c)).c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(statusPath(c)); })) << log();
  EXPECT_TRUE(waitLogged("handleDelete done for app-6\n"));
}

// The deletion's event is lost to a full kernel queue while keymint is stopped: the rescan after
// the overflow finds the config gone, and its status goes.
TEST_F(KeymintProgram, ADeletionLostToAQueueOverflowIsHandled) {
  startReady();
  types::EIDConfig c = eidConfig(7, "1", true, false);
  writeConfig(c);
  ASSERT_TRUE(waitStatus(c)) << log();
  bool overflowed = watch::testing::WhileOverflowed(
      pid_, kConfigDir, [&] { ASSERT_EQ(::unlink((std::string(kConfigDir) + "/" + fileName(c)).c_str()), 0); });
  if (!overflowed) GTEST_SKIP() << "the kernel's event queue cannot be overflowed here";
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(statusPath(c)); })) << log();
  EXPECT_TRUE(waitLogged("watchConfigStatus rescan delete " + fileName(c))) << log();
  EXPECT_TRUE(waitLogged("handleDelete done for app-7\n"));
}

TEST_F(KeymintProgram, ReplayAtStart) {
  makeDirectories();
  // A status whose config went away while keymint was down, and a config never served.
  types::EIDConfig orphan = eidConfig(7, "1", true, false);
  types::EIDStatus orphanStatus;
  orphanStatus.UUIDandVersion = orphan.UUIDandVersion;
  orphanStatus.DisplayName = orphan.DisplayName;
  orphanStatus.IID = orphan.IID;
  std::ofstream(statusPath(orphan)) << orphanStatus.EncodeJson();
  types::EIDConfig fresh = eidConfig(8, "1", true, false);
  writeConfig(fresh);
  // A status left between the two writes of a modify: the replay completes the change.
  types::EIDConfig halfway = eidConfig(9, "2", false, false);
  halfway.AllocationPrefix = std::vector<uint8_t>{0xfd};
  halfway.AllocationPrefixLen = 8;
  types::EIDStatus halfwayStatus;
  halfwayStatus.UUIDandVersion = halfway.UUIDandVersion;
  halfwayStatus.UUIDandVersion.Version = "1";
  halfwayStatus.DisplayName = halfway.DisplayName;
  halfwayStatus.IID = halfway.IID;
  halfwayStatus.AllocationPrefix = halfway.AllocationPrefix;
  halfwayStatus.AllocationPrefixLen = 8;
  halfwayStatus.PendingModify = true;
  std::ofstream(statusPath(halfway)) << halfwayStatus.EncodeJson();
  writeConfig(halfway);

  start();
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(statusPath(orphan)); })) << log();
  EXPECT_TRUE(waitStatus(fresh)) << log();
  EXPECT_TRUE(waitLogged("handleModify done for app-9\n")) << log();
  std::optional<types::EIDStatus> completed = readStatus(statusPath(halfway));
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->UUIDandVersion.Version, "2");
  EXPECT_FALSE(completed->PendingModify);
}

TEST_F(KeymintProgram, BadConfigsServeNothingAndTheAgentGoesOn) {
  startReady();
  writeConfig(std::string(kUuid) + ":10.json", "{\"UUIDandVersion\":");  // malformed
  types::EIDConfig misnamed = eidConfig(12, "1", true, false);
  writeConfig(std::string(kUuid) + ":11.json", misnamed.EncodeJson());  // content names IID 12
  EXPECT_TRUE(waitLogged("Mismatch between filename and contained uuid/iid: " + std::string(kUuid) + ":11.json vs. " +
                         std::string(kUuid) + ":12.json\n"))
      << log();

  types::EIDConfig good = eidConfig(13, "1", true, false);
  writeConfig(good);
  ASSERT_TRUE(waitStatus(good)) << log();
  EXPECT_TRUE(running());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kStatusDir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{fileName(good)});
}

// Files that a buggy or hostile client could leave in the config directory, and that could lie in
// the status directory under a config's name: each is logged, keymint goes on, nothing outside its
// directories changes, and the next valid config is served.
TEST_F(KeymintProgram, HostileFilesAreLoggedAndTheNextConfigIsServed) {
  using testsupport::JsonFile;
  const std::string bait = "/var/tmp/bait";
  fs::create_directories(bait);
  auto name = [](int iid) { return std::string(kUuid) + ":" + std::to_string(iid) + ".json"; };
  auto config = [&](int iid, const std::string& fields) {
    std::string json = eidConfig(static_cast<uint32_t>(iid), "1", true, false).EncodeJson();
    return fields.empty() ? json : json.substr(0, json.size() - 1) + "," + fields + "}";
  };
  // The configs' own directory.
  std::vector<testsupport::HostileFile> configCases =
      testsupport::CommonHostileFiles(config(100, ""), bait, [&](int i) { return name(100 + i); });
  const std::string b64 = types::Base64Encode(std::vector<uint8_t>(2 * 1024 * 1024, 'A'));
  for (testsupport::HostileFile c : {
           JsonFile("a wrong type", name(150), R"({"IID":"7"})", {"field IID: cannot decode JSON string as uint32"}),
           JsonFile("a value out of range", name(151), R"({"IID":4294967296})",
                    {"field IID: number 4294967296 out of range for uint32", "{path}"}),
           JsonFile("a negative count", name(152), R"({"IID":-1})", {"out of range for uint32", "{path}"}),
           JsonFile("an invalid UUID", name(153),
                    R"({"UUIDandVersion":{"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430cz"}})",
                    {"field UUIDandVersion.UUID: invalid UUID", "{path}"}),
           JsonFile("an invalid IP address", name(154), config(154, R"("EID":"fd00::1::2")"),
                    {"field EID: invalid IP address: fd00::1::2", "{path}"}),
           JsonFile("invalid Base64", name(155), config(155, R"("PemCert":"QUJD!A==")"),
                    {"field PemCert: illegal base64 data", "{path}"}),
           JsonFile("a huge byte list that is no PEM", name(156),
                    config(156, R"("Allocate":false,"PemCert":")" + b64 + "\""),
                    {"failed to decode PEM block containing certificate"}),
           JsonFile("a name that does not match its content", name(157), config(158, ""),
                    {"Mismatch between filename and contained uuid/iid: {file} vs. " + name(158)}),
       }) {
    configCases.push_back(c);
  }
  // Status files under a config's name: the config that follows finds them.
  types::EIDStatus valid;
  valid.UUIDandVersion = eidConfig(200, "1", true, false).UUIDandVersion;
  valid.IID = 200;
  std::vector<testsupport::HostileFile> statusCases =
      testsupport::CommonHostileFiles(valid.EncodeJson(), bait, [&](int i) { return name(200 + i); });
  std::erase_if(statusCases,
                [](const auto& c) { return c.what == "a dangling symbolic link"; });  // no status: a create
  statusCases.push_back(JsonFile("an invalid time", name(250), R"({"CreateTime":"2024-02-30T00:00:00Z"})",
                                 {"field CreateTime: invalid RFC 3339 time", "{path}"}));
  statusCases.push_back(JsonFile("a flag of the wrong type", name(251), R"({"PendingAdd":1})",
                                 {"field PendingAdd: cannot decode JSON number as bool", "{path}"}));

  startReady();
  const testsupport::Tree before = testsupport::SnapshotTree({"/var/tmp", "/run"});

  int probe = 300;
  auto serveAndCheck = [&](const testsupport::HostileFile& c, const std::string& path) {
    types::EIDConfig next = eidConfig(static_cast<uint32_t>(probe++), "1", true, false);
    writeConfig(next);
    ASSERT_TRUE(waitStatus(next)) << "the next valid config is not served\n" << log();
    EXPECT_TRUE(testsupport::HasLineWith(log(), testsupport::FillIn(c.logged, path, c.file))) << log();
    ASSERT_TRUE(running()) << log();
  };
  for (const testsupport::HostileFile& c : configCases) {
    SCOPED_TRACE("config directory: " + c.what);
    const std::string path = std::string(kConfigDir) + "/" + c.file;
    c.plant(path);
    serveAndCheck(c, path);
    EXPECT_FALSE(fs::exists(std::string(kStatusDir) + "/" + c.file)) << "nothing served for it";
  }
  for (const testsupport::HostileFile& c : statusCases) {
    SCOPED_TRACE("status directory: " + c.what);
    const std::string path = std::string(kStatusDir) + "/" + c.file;
    c.plant(path);
    // Its config: the status is read once the config has passed its own checks.
    const bool keyed = c.file.rfind(kUuid, 0) == 0;
    writeConfig(c.file, config(keyed ? std::stoi(c.file.substr(std::strlen(kUuid) + 1)) : 200, ""));
    serveAndCheck(c, path);
  }
  EXPECT_EQ(testsupport::ChangesOutside(before, testsupport::SnapshotTree({"/var/tmp", "/run"}),
                                        {"/var/tmp/keymint", "/run/keymint", kLogPath}),
            std::vector<std::string>{});
}

// Each of keymint's directories, planted before the start as a symbolic link, owned by another
// user, or writable by group or others: keymint refuses to start with a line naming it, creates
// nothing through it and removes no marker through it.
TEST_F(KeymintProgram, RefusesPlantedDirectories) {
  const std::string elsewhere = "/var/tmp/elsewhere";
  const std::vector<testsupport::PlantedDirectory> plants = testsupport::PlantedDirectories(elsewhere, [&] {
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere + "/restarted").close();  // as if the link led to a status directory
  });
  const std::vector<std::string> dirs = {"/var/tmp/keymint", kConfigDir, "/var/run/keymint", kStatusDir};
  for (size_t d = 0; d < dirs.size(); ++d) {
    for (const testsupport::PlantedDirectory& p : plants) {
      SCOPED_TRACE(dirs[d] + " " + p.what);
      SetUp();
      fs::remove_all(elsewhere);
      for (size_t up = 0; up < d; ++up) {
        if (dirs[up].substr(0, 8) == dirs[d].substr(0, 8)) ::mkdir(dirs[up].c_str(), 0700);
      }
      p.plant(dirs[d]);
      start();
      EXPECT_EQ(waitExit(), 1) << log();
      EXPECT_TRUE(logged("refusing directory " + dirs[d] + ": " + p.reason + "\n")) << log();
      if (fs::exists(elsewhere)) {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(elsewhere)) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"restarted"}) << "nothing made or removed through the link";
      }
    }
  }
}

TEST_F(KeymintProgram, AStatusThatCannotBeWrittenEndsTheProgram) {
  startReady();
  ASSERT_EQ(::mount("tmpfs", kStatusDir, "tmpfs", MS_RDONLY, "mode=0700"), 0);
  types::EIDConfig c = eidConfig(14, "1", true, false);
  writeConfig(c);
  EXPECT_EQ(waitExit(), 1) << log();
  std::string out = log();
  EXPECT_NE(out.find(statusPath(c) + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("handleCreate done"), std::string::npos);
}

// A full or read-only file system under the status directory ends the program with the write's
// line and leaves every record whole; once the condition clears, a restart serves what was missed.
TEST_F(KeymintProgram, AFullOrReadOnlyStatusFileSystemEndsTheProgramAndARestartConverges) {
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "full");
    SetUp();
    makeDirectories();
    testsupport::BreakableFileSystem statusFs(kStatusDir);
    ASSERT_TRUE(statusFs.Mounted());
    startReady();
    types::EIDConfig first = eidConfig(21, "1", true, false);
    writeConfig(first);
    std::optional<types::EIDStatus> before = waitStatus(first);
    ASSERT_TRUE(before.has_value()) << log();

    ASSERT_TRUE(statusFs.Break(readOnly)) << std::strerror(errno);
    types::EIDConfig second = eidConfig(22, "1", true, false);
    writeConfig(second);
    EXPECT_EQ(waitExit(), 1) << log();
    EXPECT_NE(log().find(statusPath(second) + "\n"), std::string::npos) << log();
    // Nothing half written: the first record is whole, the second absent, no temporary left.
    EXPECT_EQ(readStatus(statusPath(first))->EID, before->EID);
    EXPECT_FALSE(fs::exists(statusPath(second)));
    for (const auto& e : fs::directory_iterator(kStatusDir)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }

    ASSERT_TRUE(statusFs.Mend());
    start();
    std::optional<types::EIDStatus> after = waitStatus(second);
    ASSERT_TRUE(after.has_value()) << log();
    EXPECT_TRUE(after->EID.present());
    EXPECT_EQ(readStatus(statusPath(first))->EID, before->EID);
    TearDown();
  }
}

// A second copy started beside a running one touches nothing of it: it exits 1 with a line naming
// the lock and the holder's pid, the first one's temporary in flight stays, and the first goes on
// answering alone.
TEST_F(KeymintProgram, ASecondCopyExitsNamingTheLockAndItsHolder) {
  startReady();
  const std::string inFlight = std::string("/var/run/keymint/") + types::TemporaryPrefix("keymint") + "inflight";
  std::ofstream(inFlight).close();
  const std::string secondLog = "/run/keymint-second.log";
  fs::remove(secondLog);
  pid_t second = testsupport::SpawnAgent(KEYMINT_BINARY, secondLog);
  const int status = testsupport::WaitExit(second, std::chrono::seconds(20));
  if (status < 0) {
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
  }
  EXPECT_EQ(status, 1) << readFile(secondLog);
  EXPECT_NE(readFile(secondLog).find("keymint: lock /var/run/keymint/keymint.lock is held by pid " +
                                     std::to_string(pid_) + "\n"),
            std::string::npos)
      << readFile(secondLog);
  EXPECT_TRUE(fs::exists(inFlight));

  types::EIDConfig c = eidConfig(31, "1", true, false);
  writeConfig(c);
  ASSERT_TRUE(waitStatus(c).has_value()) << log();
  EXPECT_TRUE(running());
  for (const char* dir : {kConfigDir, kStatusDir}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find("lock"), std::string::npos) << e.path();
    }
  }
}

// Every log line fails once the reader of standard output has gone: the agent still answers.
TEST_F(KeymintProgram, AClosedLogReaderDoesNotEndIt) {
  makeDirectories();
  types::EIDConfig c = eidConfig(41, "1", true, false);
  writeConfig(c);
  pid_ = testsupport::SpawnAgent(KEYMINT_BINARY, kLogPath, true);
  ASSERT_GT(pid_, 0);
  EXPECT_TRUE(waitStatus(c).has_value()) << log();
  EXPECT_TRUE(running());
}

}  // namespace
