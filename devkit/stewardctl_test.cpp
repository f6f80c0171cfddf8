// stewardctl run as a program against records laid out as the agents publish them.
#include <gtest/gtest.h>

#include "devkit/testcerts.h"
#include "devkit/testsupport.h"
#include "types/appinstancetypes.h"
#include "types/domaintypes.h"
#include "types/networktypes.h"

namespace devkit {
namespace {

using namespace devkit::testing;

const std::string kCtl = STEWARDCTL_PATH;
const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kConfigPath = "/var/tmp/appsteward/config/" + kUuid + ".json";
const std::string kStatusPath = "/var/run/appsteward/status/" + kUuid + ".json";

RunResult ctl(std::vector<std::string> args, const std::string& input = "") { return RunProgram(kCtl, args, input); }

types::AppInstanceConfig validConfig(const std::string& version = "1") {
  types::AppInstanceConfig c;
  c.UUIDandVersion.UUID = *types::ParseUuid(kUuid);
  c.UUIDandVersion.Version = version;
  c.DisplayName = "web";
  types::StorageConfig sc;
  sc.DownloadURL = "file:///var/tmp/disk.img";
  sc.ImageSha256 = Sha256Hex("disk");
  c.StorageConfigList = std::vector<types::StorageConfig>{sc};
  c.Activate = true;
  return c;
}

class StewardctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs("/var/tmp/appsteward/config");
    MakeDirs("/var/run/appsteward/status");
  }
};

TEST_F(StewardctlTest, ApplyChecksAndSubmitsTheConfig) {
  RunResult r = ctl({"apply", "-"}, validConfig().EncodeJson());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "applied " + kUuid + " version 1\n");
  auto written = ReadRecord<types::AppInstanceConfig>(kConfigPath);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->DisplayName, "web");

  WriteFile("/var/tmp/again.json", validConfig().EncodeJson());
  r = ctl({"apply", "/var/tmp/again.json"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "unchanged " + kUuid + " version 1\n");

  // A change under the same version would be ignored by appsteward: refused.
  types::AppInstanceConfig changed = validConfig();
  changed.Activate = false;
  r = ctl({"apply", "-"}, changed.EncodeJson());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("give the changed config a new Version"), std::string::npos) << r.err;
  EXPECT_TRUE(ReadRecord<types::AppInstanceConfig>(kConfigPath)->Activate);

  changed.UUIDandVersion.Version = "2";
  EXPECT_EQ(ctl({"apply", "-"}, changed.EncodeJson()).exitStatus, 0);
  EXPECT_FALSE(ReadRecord<types::AppInstanceConfig>(kConfigPath)->Activate);
}

TEST_F(StewardctlTest, ApplyRefusesConfigsThatCannotBeServed) {
  types::AppInstanceConfig noVersion = validConfig("");
  types::AppInstanceConfig badImage = validConfig();
  (*badImage.StorageConfigList)[0].ImageSha256 = "abc";
  (*badImage.StorageConfigList)[0].Target = "Disk";
  types::AppInstanceConfig twoIids = validConfig();
  twoIids.OverlayNetworkList.emplace(2);
  struct Case {
    std::string input, says;
  };
  for (const Case& c : std::vector<Case>{
           {"{not json", "not a valid AppInstanceConfig"},
           {R"({"UUIDandVersion":{"UUID":"nope"}})", "not a valid AppInstanceConfig"},
           {noVersion.EncodeJson(), "Version is empty"},
           {badImage.EncodeJson(), "ImageSha256 \"abc\" is not a SHA-256 digest"},
           {badImage.EncodeJson(), "Target \"Disk\""},
           {twoIids.EncodeJson(), "IID 0 is used by an earlier overlay"},
       }) {
    RunResult r = ctl({"apply", "-"}, c.input);
    EXPECT_EQ(r.exitStatus, 1) << c.input;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists(kConfigPath));
  RunResult missing = ctl({"apply", "/var/tmp/no-such-file.json"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.err.find("no-such-file.json"), std::string::npos);
}

TEST_F(StewardctlTest, UsageErrorsExitTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"show"}, {"show", "not-a-uuid"}, {"delete", kUuid, kUuid}, {"list", "--bogus"},
           {"watch", "--until", "running"}, {"watch", kUuid, "--until", "sideways"}, {"watch", "--timeout", "-1"}}) {
    RunResult r = ctl(args);
    EXPECT_EQ(r.exitStatus, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage: stewardctl"), std::string::npos);
  }
  EXPECT_EQ(ctl({"--help"}).exitStatus, 0);
}

TEST_F(StewardctlTest, DeleteAndShowOfAnUnknownInstanceExitOne) {
  EXPECT_EQ(ctl({"delete", kUuid}).exitStatus, 1);
  EXPECT_EQ(ctl({"show", kUuid}).exitStatus, 1);
  ASSERT_EQ(ctl({"apply", "-"}, validConfig().EncodeJson()).exitStatus, 0);
  // Any accepted UUID form names the instance.
  RunResult r = ctl({"delete", "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_FALSE(Exists(kConfigPath));
}

// A running instance as appsteward, keymint, netweaver and vmrunner publish it.
void publishRunningInstance(const Signer& signer) {
  types::AppInstanceStatus s;
  s.UUIDandVersion = validConfig().UUIDandVersion;
  s.DisplayName = "web";
  s.Activated = true;
  s.State = types::SwStateInstalled;
  s.Error = "imgcheck: first problem\n\nfetcher: second\n\n";
  auto ss = std::make_shared<types::StorageStatus>();
  ss->DownloadURL = "file:///var/tmp/disk.img";
  ss->State = types::SwStateVerified;
  s.StorageStatusList = std::vector<std::shared_ptr<types::StorageStatus>>{ss};
  auto eid = std::make_shared<types::EIDStatusDetails>();
  eid->IID = 5;
  eid->EID = *types::ParseIp("fd12:3456::1");
  eid->PemCert = types::BytesOf(signer.CertificatePem());
  eid->PemPrivateKey = types::BytesOf("-----BEGIN EC PRIVATE KEY-----\nSECRETKEY\n-----END EC PRIVATE KEY-----\n");
  s.EIDList = std::vector<std::shared_ptr<types::EIDStatusDetails>>{eid};
  WriteFile(kStatusPath, s.EncodeJson());
  WriteFile(kConfigPath, validConfig().EncodeJson());

  types::AppNetworkStatus n;
  n.UUIDandVersion = s.UUIDandVersion;
  n.AppNum = 1;
  n.UlNum = 1;
  n.OlNum = 1;
  types::UnderlayNetworkStatus ul;
  ul.Bridge = "bu0";
  ul.Vif = "nw1.0";
  ul.Mac = "02:00:00:00:00:01";
  n.UnderlayNetworkList = std::vector<types::UnderlayNetworkStatus>{ul};
  types::OverlayNetworkStatus ol;
  ol.IID = 5;
  ol.Vif = "nw1.1";
  ol.LispServers = std::vector<types::LispServerInfo>{{"ms.example", "MAPSECRET"}};
  n.OverlayNetworkList = std::vector<types::OverlayNetworkStatus>{ol};
  MakeDirs("/var/run/netweaver/status");
  WriteFile("/var/run/netweaver/status/" + kUuid + ".json", n.EncodeJson());
}

TEST_F(StewardctlTest, ListAndShowTellStateErrorsEidsAndNetworksButNoSecrets) {
  Signer signer(Signer::Kind::Ecdsa, "web-eid");
  publishRunningInstance(signer);

  RunResult list = ctl({"list"});
  ASSERT_EQ(list.exitStatus, 0);
  EXPECT_NE(list.out.find("UUID"), std::string::npos);
  EXPECT_NE(list.out.find(kUuid + "  web   running  yes        verified  imgcheck: first problem"), std::string::npos)
      << list.out;

  RunResult show = ctl({"show", kUuid});
  ASSERT_EQ(show.exitStatus, 0);
  for (const char* part : {"EID fd12:3456::1", "certificate subject CN=web-eid", "underlay 0  bridge bu0  vif nw1.0",
                           "fetcher: second"}) {
    EXPECT_NE(show.out.find(part), std::string::npos) << part << "\n" << show.out;
  }

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--json", "show", kUuid},
                                                                                    {"list", "--json"}}) {
    RunResult json = ctl(args);
    ASSERT_EQ(json.exitStatus, 0);
    simdjson::dom::parser parser;
    EXPECT_EQ(parser.parse(json.out).error(), simdjson::SUCCESS) << json.out;
    EXPECT_EQ(json.out.find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(json.out.find(types::Base64Encode(*types::BytesOf("SECRETKEY"))), std::string::npos);
    EXPECT_EQ(json.out.find("MAPSECRET"), std::string::npos);
  }
  EXPECT_NE(ctl({"--json", "list"}).out.find("\"StateName\":\"running\""), std::string::npos);
}

TEST_F(StewardctlTest, WatchEndsWhenTheInstanceReachesTheState) {
  Signer signer(Signer::Kind::Ecdsa);
  publishRunningInstance(signer);
  RunResult running = ctl({"watch", kUuid, "--until", "running", "--timeout", "20"});
  EXPECT_EQ(running.exitStatus, 0) << running.err;
  EXPECT_NE(running.out.find("web " + kUuid + ": running, images verified, networks up, domain -"), std::string::npos)
      << running.out;

  RunResult timedOut = ctl({"watch", kUuid, "--until", "gone", "--timeout", "0.2"});
  EXPECT_EQ(timedOut.exitStatus, 1);
  EXPECT_NE(timedOut.err.find("timed out"), std::string::npos);
}

}  // namespace
}  // namespace devkit
