// stewardctl run as a program against records laid out as the agents publish them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "devkit/ctlprogress.h"
#include "devkit/ctlview.h"
#include "devkit/testing/testcerts.h"
#include "tests/support/programs.h"
#include "types/appinstancetypes.h"
#include "types/domaintypes.h"
#include "types/instancebounds.h"
#include "types/json.h"
#include "types/networktypes.h"
#include "types/recordfile.h"

namespace devkit {
namespace {

using namespace devkit::testing;
using namespace testsupport;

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
  types::AppInstanceConfig tooManyImages = validConfig();
  tooManyImages.StorageConfigList->resize(types::kMaxInstanceListEntries + 1, (*tooManyImages.StorageConfigList)[0]);
  struct Case {
    std::string input, says;
  };
  for (const Case& c : std::vector<Case>{
           {"{not json", "standard input:1:2: expected a member name in double quotes (not valid JSON)"},
           {R"({"UUIDandVersion":{"UUID":"nope"}})", "not a valid AppInstanceConfig"},
           {noVersion.EncodeJson(), "Version is empty"},
           {badImage.EncodeJson(), "ImageSha256 \"abc\" is not a SHA-256 digest"},
           {badImage.EncodeJson(), "Target \"Disk\""},
           {twoIids.EncodeJson(), "IID 0 is used by an earlier overlay"},
           {tooManyImages.EncodeJson(),
            "1025 storage entries, more than 1024 (appsteward refuses a config past its bounds)"},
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
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"frobnicate"},
                                             {"show"},
                                             {"delete", kUuid, kUuid},
                                             {"list", "--bogus"},
                                             {"watch", "--until", "running"},
                                             {"watch", kUuid, "--until", "sideways"},
                                             {"watch", "--timeout", "-1"},
                                             {"watch", kUuid, "--timeout", "30x"},
                                             {"delete", "--timeout", "5s", kUuid},
                                             {"apply"},
                                             {"completion", "tcsh"}}) {
    RunResult r = ctl(args);
    EXPECT_EQ(r.exitStatus, 2) << ::testing::PrintToString(args);
    // The problem and one line of hint, not the whole usage.
    EXPECT_NE(r.err.find("\nTry 'stewardctl "), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  }
  // Options that would be ignored are refused.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "--timeout", "5"}, {"apply", "--json", "-"}, {"watch", "--json"}, {"show", "--dry-run", kUuid}}) {
    RunResult r = ctl(args);
    EXPECT_EQ(r.exitStatus, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("does not apply to " + args[0]), std::string::npos) << r.err;
  }
  RunResult help = ctl({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("apply [--dry-run] [--allow-unknown] FILE|DIRECTORY|-..."), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("is refused as ambiguous"), std::string::npos) << help.out;
  // Each listed command answers for itself: its own help, never another command's.
  for (size_t at = help.out.find("commands:\n"); (at = help.out.find("\n  ", at)) != std::string::npos;) {
    std::string command = help.out.substr(at + 3, help.out.find_first_of(" \n", at + 3) - at - 3);
    at += 3;
    RunResult own = ctl({command, "--help"});
    EXPECT_EQ(own.exitStatus, 0) << command;
    EXPECT_EQ(own.out.find("usage: stewardctl " + command), 0u) << command << "\n" << own.out;
  }
  // -- ends the options: what follows is an operand, even when it starts with a dash.
  RunResult dashed = ctl({"apply", "--", "-x.json"});
  EXPECT_EQ(dashed.exitStatus, 1);
  EXPECT_EQ(dashed.err, "stewardctl: open -x.json: No such file or directory\n");
  RunResult equals = ctl({"watch", "--timeout=0.2", "--until=gone", kUuid});
  EXPECT_EQ(equals.exitStatus, 0) << equals.err;
  // Help of one command, with an example, however it is asked for.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"show", "--help"}, {"help", "show"}, {"--help", "show"}}) {
    RunResult r = ctl(args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.find("usage: stewardctl show [--json] INSTANCE\n"), 0u) << r.out;
    EXPECT_NE(r.out.find("example:\n  stewardctl show web\n"), std::string::npos) << r.out;
  }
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
  s.ErrorTime = *types::ParseRfc3339("2026-03-04T05:06:07Z");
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
  EXPECT_NE(list.out.find(kUuid + "  web   1        running  yes        verified  imgcheck: first problem (+1 more)"),
            std::string::npos)
      << list.out;

  RunResult show = ctl({"show", kUuid});
  ASSERT_EQ(show.exitStatus, 0);
  for (const char* part :
       {"EID fd12:3456::1", "certificate subject CN=web-eid", "underlay 0  bridge bu0  vif nw1.0", "fetcher: second"}) {
    EXPECT_NE(show.out.find(part), std::string::npos) << part << "\n" << show.out;
  }

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--json", "show", kUuid}, {"list", "--json"}}) {
    RunResult json = ctl(args);
    ASSERT_EQ(json.exitStatus, 0);
    simdjson::dom::parser parser;
    EXPECT_EQ(parser.parse(json.out).error(), simdjson::SUCCESS) << json.out;
    EXPECT_EQ(json.out.find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(json.out.find(types::Base64Encode(*types::BytesOf("SECRETKEY"))), std::string::npos);
    EXPECT_EQ(json.out.find("MAPSECRET"), std::string::npos);
  }
  RunResult json = ctl({"--json", "list"});
  EXPECT_EQ(json.out.find("{\"FormVersion\":1,\"Instances\":[{\"UUID\":"), 0u) << json.out;
  EXPECT_NE(json.out.find("\"StateName\":\"running\""), std::string::npos);
  EXPECT_NE(json.out.find("\"ErrorTime\":\"2026-03-04T05:06:07Z\""), std::string::npos) << json.out;
  EXPECT_NE(show.out.find("(at 2026-03-04T05:06:07Z)"), std::string::npos) << show.out;
}

TEST_F(StewardctlTest, ListTellsTheWholeErrorAndWhereConfigAndStatusDiffer) {
  types::AppInstanceConfig config = validConfig("2");
  config.DisplayName = "web-new";
  WriteFile(kConfigPath, config.EncodeJson());
  types::AppInstanceStatus s;
  s.UUIDandVersion = validConfig("1").UUIDandVersion;
  s.DisplayName = "web";
  s.Activated = true;
  s.State = types::SwStateFailed;
  s.Error = "Mismatch in storageConfig vs. Status:\n\thttps://a\n\thttps://b\n\taaaa\n\tbbbb\n\n";
  WriteFile(kStatusPath, s.EncodeJson());
  RunResult list = ctl({"list"});
  EXPECT_EQ(list.exitStatus, 0);
  EXPECT_NE(list.out.find(kUuid + "  web-new (status: web)  2 (status: 1)  waiting  yes        -       "
                                  "Mismatch in storageConfig vs. Status: https://a https://b aaaa bbbb\n"),
            std::string::npos)
      << list.out;
  RunResult show = ctl({"show", "web-new"});
  EXPECT_EQ(show.out.find("Instance   " + kUuid +
                          "\nName       web-new (status: web)\nVersion    2 (status: 1)\n"
                          "State      waiting\n"),
            0u)
      << show.out;
  EXPECT_NE(show.out.find("Error\n  Mismatch in storageConfig vs. Status:\n  \\thttps://a\n"), std::string::npos)
      << show.out;
  EXPECT_NE(ctl({"--json", "list"})
                .out.find("\"Version\":\"2\",\"StatusDisplayName\":\"web\",\"StatusVersion\":\"1\","
                          "\"Current\":false"),
            std::string::npos);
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

// An instance whose two images the fetcher is on: one half way at a known rate, one retrying.
class StewardctlDownloadsTest : public StewardctlTest {
 protected:
  void SetUp() override {
    StewardctlTest::SetUp();
    MakeDirs("/var/run/fetcher/status");
    types::AppInstanceConfig config = validConfig();
    types::StorageConfig second = (*config.StorageConfigList)[0];
    second.DownloadURL = "http://images.example/second.img";
    config.StorageConfigList->push_back(second);
    WriteFile(kConfigPath, config.EncodeJson());
    types::AppInstanceStatus s;
    s.UUIDandVersion = config.UUIDandVersion;
    s.DisplayName = "web";
    s.State = types::SwStateDownloading;
    s.StorageStatusList.emplace();
    for (const types::StorageConfig& sc : *config.StorageConfigList) {
      auto ss = std::make_shared<types::StorageStatus>();
      ss->DownloadURL = sc.DownloadURL;
      ss->ImageSha256 = sc.ImageSha256;
      ss->State = types::SwStateDownloading;
      s.StorageStatusList->push_back(ss);
    }
    WriteFile(kStatusPath, s.EncodeJson());
    // 10 MiB of 30 MiB in the 10 s since the download began: 1 MiB/s, 20 s left.
    types::FetcherStatus half = fetcherStatus(config, 0, types::SwStateDownloading);
    half.Size = 10 << 20;
    half.ReservedSpace = 30 << 20;
    half.ModTime.unixSeconds = 1700000000;
    writeAt(half, 1700000010);
    types::FetcherStatus retrying = fetcherStatus(config, 1, types::SwStateFailed);
    retrying.RetryCount = 3;
    retrying.LastErr = "download of http://images.example/second.img failed: Couldn't connect to server";
    retrying.LastErrTime.unixSeconds = 1700000005;
    writeAt(retrying, 1700000006);
  }

  static types::FetcherStatus fetcherStatus(const types::AppInstanceConfig& c, size_t i, types::SwState state) {
    const types::StorageConfig& sc = (*c.StorageConfigList)[i];
    types::FetcherStatus f;
    f.Safename = types::UrlToSafename(sc.DownloadURL, sc.ImageSha256);
    f.DownloadURL = sc.DownloadURL;
    f.ImageSha256 = sc.ImageSha256;
    f.State = state;
    return f;
  }
  // Writes the status as the fetcher did at `unixSeconds`.
  static void writeAt(const types::FetcherStatus& f, int64_t unixSeconds) {
    std::string path = "/var/run/fetcher/status/" + f.Safename + ".json";
    WriteFile(path, f.EncodeJson());
    struct timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(StewardctlDownloadsTest, ListShowAndWatchTellBytesTotalRateTimeLeftAndRetries) {
  const std::string progress = "10.0 MiB of 30.0 MiB (33%), 1.0 MiB/s, 20 s left";
  RunResult list = ctl({"list"});
  EXPECT_EQ(list.exitStatus, 0) << list.err;
  EXPECT_NE(list.out.find("\nDownloads\nweb " + kUuid + ":  image [0] " + progress + "\n"), std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find("image [1]"), std::string::npos) << list.out;  // waiting for its retry

  RunResult show = ctl({"show", "web"});
  EXPECT_NE(show.out.find("      downloading " + progress + "\n      fetcher retries 0\n"), std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("      fetcher retries 3, last error download of http://images.example/second.img "
                          "failed: Couldn't connect to server (at 2023-11-14T22:13:25Z)\n"),
            std::string::npos)
      << show.out;

  RunResult listJson = ctl({"list", "--json"});
  EXPECT_NE(listJson.out.find("\"Downloads\":[{\"Image\":0,\"Bytes\":10485760,\"Total\":31457280,"
                              "\"TotalIsBound\":false,\"BytesPerSecond\":1048576,\"SecondsLeft\":20}]"),
            std::string::npos)
      << listJson.out;
  RunResult showJson = ctl({"show", "--json", "web"});
  EXPECT_NE(showJson.out.find(",\"Fetches\":[{\"Safename\":"), std::string::npos) << showJson.out;
  EXPECT_NE(showJson.out.find("\"RetryCount\":3}]}"), std::string::npos) << showJson.out;

  // Piped, each line stands alone and names its instance.
  RunResult watch = ctl({"watch", "--timeout", "0.5"});
  EXPECT_NE(watch.out.find("web " + kUuid + ": downloading, images downloading,downloading"), std::string::npos)
      << watch.out;
  EXPECT_NE(watch.out.find("\nweb " + kUuid + ":  image [0] " + progress + "\n"), std::string::npos) << watch.out;
}

TEST(ProgressText, SizesUnknownTotalsAndBounds) {
  using ctl::FetchFigures;
  struct Case {
    FetchFigures f;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {{512, 0, false, -1, -1}, "512 B of an unknown size, rate not known yet"},
           {{1536, 0, false, 100, -1}, "1.5 KiB of an unknown size, 100 B/s"},
           {{1 << 20, 8 << 20, true, 1 << 20, -1}, "1.0 MiB of at most 8.0 MiB, 1.0 MiB/s"},
           {{3ull << 30, 4ull << 30, false, 1 << 20, 1024}, "3.0 GiB of 4.0 GiB (75%), 1.0 MiB/s, 17 min 4 s left"},
       }) {
    EXPECT_EQ(ctl::ProgressText(c.f), c.text);
  }
  EXPECT_EQ(ctl::ProgressBar({5, 10, false, -1, -1}),
            "[##########..........]  50% 5 B of 10 B (50%), rate not known yet");
  EXPECT_EQ(ctl::DurationText(7322), "2 h 2 min");
}

// The config's JSON text with `from` replaced by `to` (once), to put a misspelt key in place.
std::string withKey(const types::AppInstanceConfig& c, const std::string& from, const std::string& to) {
  std::string json = c.EncodeJson();
  size_t at = json.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return json.replace(at, from.size(), to);
}

types::AppInstanceConfig withOverlayAndAcl() {
  types::AppInstanceConfig c = validConfig();
  types::EIDOverlayConfig ol;
  ol.IID = 1;
  ol.Allocate = true;
  types::ACE ace;
  ace.Matches = std::vector<types::ACEMatch>{{"ip", "10.0.0.1"}};
  ol.ACLs = std::vector<types::ACE>{ace};
  c.OverlayNetworkList = std::vector<types::EIDOverlayConfig>{ol};
  return c;
}

TEST_F(StewardctlTest, ApplyRefusesUnknownKeysAtEveryLevel) {
  types::AppInstanceConfig c = withOverlayAndAcl();
  struct Case {
    std::string from, to, says;
  };
  for (const Case& k : std::vector<Case>{
           {"\"StorageConfigList\"", "\"StorageConfigLst\"",
            "unknown field StorageConfigLst at top level; did you mean StorageConfigList?"},
           {"\"Activate\"", "\"activate\"", "unknown field activate at top level; did you mean Activate?"},
           {"\"Version\"", "\"Verison\"", "unknown field Verison at UUIDandVersion; did you mean Version?"},
           {"\"VCpus\"", "\"VCPUs\"", "unknown field VCPUs at FixedResources; did you mean VCpus?"},
           {"\"DownloadURL\"", "\"DownloadUrl\"",
            "unknown field DownloadUrl at StorageConfigList[0]; did you mean DownloadURL?"},
           // AllocationPrefix belongs to a record written in place: known at the overlay's level.
           {"\"Allocate\"", "\"Alocate\"", "unknown field Alocate at OverlayNetworkList[0]; did you mean Allocate?"},
           {"\"Value\"", "\"Valeu\"",
            "unknown field Valeu at OverlayNetworkList[0].ACLs[0].Matches[0]; did you mean Value?"},
           {"\"DisplayName\"", "\"Frobnicate\"",
            "unknown field Frobnicate at top level; known fields there: UUIDandVersion, "},
       }) {
    std::string json = withKey(c, k.from, k.to);
    RunResult r = ctl({"apply", "-"}, json);
    EXPECT_EQ(r.exitStatus, 1) << k.to;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(kConfigPath)) << k.to;
    RunResult dry = ctl({"apply", "--dry-run", "-"}, json);
    EXPECT_EQ(dry.exitStatus, 1);
  }
  EXPECT_EQ(ctl({"apply", "-"}, c.EncodeJson()).exitStatus, 0);
  // Let through on request: the key is dropped, as appsteward would drop it.
  types::AppInstanceConfig v2 = c;
  v2.UUIDandVersion.Version = "2";
  RunResult allowed =
      ctl({"apply", "--allow-unknown", "-"}, withKey(v2, "\"DisplayName\"", "\"Comment\":1,\"DisplayName\""));
  EXPECT_EQ(allowed.exitStatus, 0) << allowed.err;
  EXPECT_EQ(ReadFile(kConfigPath)->find("Comment"), std::string::npos);
}

TEST_F(StewardctlTest, ApplyRefusesWhatAppstewardWouldRefuseAndShowsChangesFirst) {
  ASSERT_EQ(ctl({"apply", "-"}, validConfig().EncodeJson()).exitStatus, 0);
  types::AppInstanceStatus s;
  s.UUIDandVersion = validConfig().UUIDandVersion;
  s.DisplayName = "web";
  auto ss = std::make_shared<types::StorageStatus>();
  ss->DownloadURL = "file:///var/tmp/disk.img";
  ss->ImageSha256 = Sha256Hex("disk");
  s.StorageStatusList = std::vector<std::shared_ptr<types::StorageStatus>>{ss};
  s.EIDList.emplace();
  WriteFile(kStatusPath, s.EncodeJson());
  const std::string before = *ReadFile(kConfigPath);

  types::AppInstanceConfig otherImage = validConfig("2");
  (*otherImage.StorageConfigList)[0].DownloadURL = "file:///var/tmp/other.img";
  types::AppInstanceConfig twoImages = validConfig("2");
  twoImages.StorageConfigList->push_back((*twoImages.StorageConfigList)[0]);
  types::AppInstanceConfig overlay = withOverlayAndAcl();
  overlay.UUIDandVersion.Version = "2";
  struct Case {
    types::AppInstanceConfig config;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{
           {otherImage,
            "StorageConfigList[0].DownloadURL changed from file:///var/tmp/disk.img to file:///var/tmp/other.img"},
           {twoImages, "the storage list changed from 1 to 2 entries"},
           {overlay, "the overlay list changed from 0 to 1 entries"},
       }) {
    RunResult r = ctl({"apply", "-"}, c.config.EncodeJson());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(
        r.err.find("delete the instance (stewardctl delete " + kUuid + "), wait until it is gone, and apply again"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(ctl({"apply", "--dry-run", "-"}, c.config.EncodeJson()).exitStatus, 1);
    EXPECT_EQ(ctl({"diff", "-"}, c.config.EncodeJson()).exitStatus, 2);
  }
  EXPECT_EQ(*ReadFile(kConfigPath), before);

  // An allowed change: --dry-run and diff tell, and write nothing.
  types::AppInstanceConfig stop = validConfig("2");
  stop.Activate = false;
  stop.DisplayName = "web-2";
  RunResult dry = ctl({"apply", "--dry-run", "-"}, stop.EncodeJson());
  EXPECT_EQ(dry.exitStatus, 0) << dry.err;
  EXPECT_EQ(dry.out, "would be applied: " + kUuid + " version 2\n" + stop.EncodeJson() + "\n");
  RunResult d = ctl({"diff", "-"}, stop.EncodeJson());
  EXPECT_EQ(d.exitStatus, 1) << d.err;
  EXPECT_EQ(d.out, "changes to " + kUuid +
                       " version 1:\n~ UUIDandVersion.Version: \"1\" -> \"2\"\n"
                       "~ DisplayName: \"web\" -> \"web-2\"\n~ Activate: true -> false\n");
  EXPECT_EQ(*ReadFile(kConfigPath), before);
  RunResult none = ctl({"diff", "-"}, validConfig().EncodeJson());
  EXPECT_EQ(none.exitStatus, 0);
  EXPECT_EQ(none.out, "no changes to " + kUuid + "\n");
  EXPECT_EQ(ctl({"diff", "-"}, "{").exitStatus, 2);
  EXPECT_EQ(ctl({"apply", "-"}, stop.EncodeJson()).exitStatus, 0);
}

// Installed, the agents run as their own user and own their directories; root submits for them.
TEST_F(StewardctlTest, RootAppliesIntoTheDirectoriesOfTheAgentsUser) {
  for (const char* dir :
       {"/var/tmp/appsteward", "/var/tmp/appsteward/config", "/var/run/appsteward", "/var/run/appsteward/status"}) {
    if (::chown(dir, 65534, 65534) != 0) GTEST_SKIP() << "cannot chown " << dir << " here";
  }
  RunResult r = ctl({"apply", "-"}, validConfig().EncodeJson());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(Exists(kConfigPath));
  // A config directory of another user than the agents' is not trusted.
  ASSERT_EQ(::chown("/var/run/appsteward/status", 0, 0), 0);
  r = ctl({"apply", "-"}, validConfig("2").EncodeJson());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("refusing directory /var/tmp/appsteward/config: owned by uid 65534"), std::string::npos)
      << r.err;
}

TEST_F(StewardctlTest, InputIsBoundedAsTheAgentsBoundRecords) {
  std::string big = validConfig().EncodeJson();
  big.insert(big.size() - 1, ",\"DisplayName\":\"" + std::string(types::kMaxRecordFileSize, 'x') + "\"");
  const std::string over = " holds more than " + std::to_string(types::kMaxRecordFileSize) +
                           " bytes, the most the agents read of a record; reading stopped there";
  RunResult r = ctl({"apply", "-"}, big);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "stewardctl: standard input" + over + "\n") << r.err.substr(0, 300);
  WriteFile("/var/tmp/big.json", big);
  r = ctl({"apply", "/var/tmp/big.json"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "stewardctl: /var/tmp/big.json" + over + "\n") << r.err.substr(0, 300);
  // Endless input ends at the bound (reading it to its end would never return).
  for (const std::string& endless :
       {kCtl + " apply - </dev/zero", "yes | " + kCtl + " apply -", kCtl + " diff /dev/zero"}) {
    r = RunProgram("/bin/sh", {"-c", endless});
    EXPECT_EQ(r.exitStatus, endless.find("diff") != std::string::npos ? 2 : 1) << endless;
    EXPECT_NE(r.err.find(over), std::string::npos) << endless << ": " << r.err.substr(0, 300);
  }
  EXPECT_FALSE(Exists(kConfigPath));
}

TEST_F(StewardctlTest, ExampleIsACommentedConfigThatApplies) {
  RunResult example = ctl({"example"});
  ASSERT_EQ(example.exitStatus, 0);
  EXPECT_EQ(example.out.find("// "), 0u);
  EXPECT_NE(example.out.find("Change these two before applying: DownloadURL"), std::string::npos) << example.out;
  EXPECT_NE(example.out.find("ImageSha256 to\n  // its digest"), std::string::npos) << example.out;
  WriteFile("/var/tmp/example.json", example.out);
  RunResult dry = ctl({"apply", "--dry-run", "/var/tmp/example.json"});
  EXPECT_EQ(dry.exitStatus, 0) << dry.err;
  EXPECT_EQ(dry.out.find("would be applied: "), 0u) << dry.out;
  // Two examples are two instances.
  EXPECT_NE(ctl({"example"}).out, example.out);
}

TEST_F(StewardctlTest, InstancesAreFoundByNameOrUniquePrefix) {
  const std::string other = "6ba7b810-0000-11d1-80b4-00c04fd430c8";
  types::AppInstanceConfig second = validConfig();
  second.UUIDandVersion.UUID = *types::ParseUuid(other);
  second.DisplayName = "db";
  ASSERT_EQ(ctl({"apply", "-"}, validConfig().EncodeJson()).exitStatus, 0);
  ASSERT_EQ(ctl({"apply", "-"}, second.EncodeJson()).exitStatus, 0);
  EXPECT_EQ(ctl({"show", "web"}).out.find("Instance   " + kUuid + "\n"), 0u);
  EXPECT_EQ(ctl({"show", "6ba7b810-9"}).out.find("Instance   " + kUuid + "\n"), 0u);
  RunResult ambiguous = ctl({"show", "6ba7b810"});
  EXPECT_EQ(ambiguous.exitStatus, 1);
  EXPECT_EQ(ambiguous.err, "stewardctl: \"6ba7b810\" is ambiguous: it names 2 instances: " + other +
                               " (UUID prefix), " + kUuid +
                               " (UUID prefix); give the whole UUID (or a longer prefix)\n");
  // One instance's name that is another's UUID prefix picks neither.
  types::AppInstanceConfig third = validConfig();
  third.UUIDandVersion.UUID = *types::ParseUuid("9ba7b810-0000-11d1-80b4-00c04fd430c8");
  third.DisplayName = "6ba7b810-9";
  ASSERT_EQ(ctl({"apply", "-"}, third.EncodeJson()).exitStatus, 0);
  ambiguous = ctl({"delete", "6ba7b810-9"});
  EXPECT_EQ(ambiguous.exitStatus, 1);
  EXPECT_EQ(ambiguous.err, "stewardctl: \"6ba7b810-9\" is ambiguous: it names 2 instances: " + kUuid +
                               " (UUID prefix), 9ba7b810-0000-11d1-80b4-00c04fd430c8 (DisplayName); give the whole "
                               "UUID (or a longer prefix)\n");
  EXPECT_TRUE(Exists(kConfigPath));
  // A whole UUID comes first, whatever else it matches.
  third.DisplayName = kUuid;
  third.UUIDandVersion.Version = "2";
  ASSERT_EQ(ctl({"apply", "-"}, third.EncodeJson()).exitStatus, 0);
  EXPECT_EQ(ctl({"show", kUuid}).out.find("Instance   " + kUuid + "\n"), 0u);
  RunResult none = ctl({"delete", "nosuch"});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_NE(none.err.find("no instance has the name or UUID prefix \"nosuch\""), std::string::npos) << none.err;
  // Waiting for a name to be gone: an ambiguous one is still refused, one that names no
  // instance (any more) is gone at once, as a UUID no longer known is.
  RunResult twoGone = ctl({"watch", "6ba7b810", "--until", "gone", "--timeout", "1"});
  EXPECT_EQ(twoGone.exitStatus, 1);
  EXPECT_NE(twoGone.err.find("names 2 instances"), std::string::npos) << twoGone.err;
  EXPECT_EQ(ctl({"delete", "db"}).exitStatus, 0);
  EXPECT_FALSE(Exists("/var/tmp/appsteward/config/" + other + ".json"));
  RunResult gone = ctl({"watch", "db", "--until", "gone", "--timeout", "5"});
  EXPECT_EQ(gone.exitStatus, 0) << gone.err;
  EXPECT_EQ(gone.out, "db: gone\n");
  EXPECT_EQ(ctl({"watch", "db", "--until", "running", "--timeout", "1"}).exitStatus, 1);
}

// A config directory, or the directory above it, replaced by a link to elsewhere: nothing is
// written or removed there.
TEST_F(StewardctlTest, WritesAndUnlinksNeverFollowAPlantedLink) {
  ASSERT_EQ(ctl({"apply", "-"}, validConfig().EncodeJson()).exitStatus, 0);
  MakeDirs("/var/tmp/elsewhere/config");
  const std::string planted = "/var/tmp/elsewhere/config/" + kUuid + ".json";
  WriteFile(planted, validConfig().EncodeJson());
  struct Case {
    std::string replaced, target, says;
  };
  for (const Case& c : std::vector<Case>{
           {"/var/tmp/appsteward/config", "/var/tmp/elsewhere/config",
            "stewardctl: refusing directory /var/tmp/appsteward/config: it is a symbolic link\n"},
           {"/var/tmp/appsteward", "/var/tmp/elsewhere",
            "stewardctl: refusing directory /var/tmp/appsteward: it is a symbolic link\n"},
       }) {
    ASSERT_EQ(::rename(c.replaced.c_str(), (c.replaced + ".real").c_str()), 0);
    ASSERT_EQ(::symlink(c.target.c_str(), c.replaced.c_str()), 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"delete", kUuid}, {"apply", "-"}, {"apply", "--dry-run", "-"}}) {
      RunResult r = ctl(args, validConfig("2").EncodeJson());
      EXPECT_EQ(r.exitStatus, 1) << c.replaced << " " << args[0];
      EXPECT_EQ(r.err, c.says) << args[0];
    }
    EXPECT_EQ(ReadRecord<types::AppInstanceConfig>(planted)->UUIDandVersion.Version, "1");
    ASSERT_EQ(::unlink(c.replaced.c_str()), 0);
    ASSERT_EQ(::rename((c.replaced + ".real").c_str(), c.replaced.c_str()), 0);
  }
  EXPECT_EQ(ctl({"delete", kUuid}).exitStatus, 0);
  EXPECT_FALSE(Exists(kConfigPath));
  EXPECT_TRUE(Exists(planted));
}

TEST_F(StewardctlTest, EveryViewEscapesControlsAndInvisibleCharacters) {
  types::AppInstanceConfig c = validConfig();
  c.DisplayName =
      "evil\xc2\x9b"
      "2J\xc2\x9d"
      "0;x gnp.\xe2\x80\xae"
      "exe";
  const std::string escaped = "evil\\u009b2J\\u009d0;x gnp.\\u202eexe";
  RunResult dry = ctl({"apply", "--dry-run", "-"}, c.EncodeJson());
  EXPECT_EQ(dry.exitStatus, 0) << dry.err;
  ASSERT_EQ(ctl({"apply", "-"}, c.EncodeJson()).exitStatus, 0);
  RunResult list = ctl({"list"}), show = ctl({"show", kUuid}), watch = ctl({"watch", kUuid, "--timeout", "0.1"});
  types::AppInstanceConfig v2 = c;
  v2.UUIDandVersion.Version = "2";
  v2.DisplayName = "web";
  RunResult diff = ctl({"diff", "-"}, v2.EncodeJson());
  for (const RunResult* r : {&dry, &list, &show, &watch, &diff}) {
    const std::string all = r->out + r->err;
    EXPECT_NE(all.find(escaped), std::string::npos) << ctl::Printable(all);
    for (const char* raw : {"\xc2\x9b", "\xc2\x9d", "\xe2\x80\xae"}) {
      EXPECT_EQ(all.find(raw), std::string::npos) << all;
    }
  }
  // The JSON forms carry the name as JSON, for scripts.
  EXPECT_NE(ctl({"list", "--json"}).out.find("\"DisplayName\":\"evil"), std::string::npos);
}

TEST_F(StewardctlTest, LongFieldsAreCutInTheTableAndWholeInShow) {
  types::AppInstanceConfig c = validConfig();
  c.DisplayName = std::string(600000, 'n');
  ASSERT_EQ(ctl({"apply", "-"}, c.EncodeJson()).exitStatus, 0);
  RunResult list = ctl({"list"});
  ASSERT_EQ(list.exitStatus, 0);
  EXPECT_LT(list.out.size(), 400u);
  EXPECT_NE(list.out.find(std::string(77, 'n') + "...  1 "), std::string::npos) << list.out;
  EXPECT_NE(ctl({"show", kUuid}).out.find("Name       " + c.DisplayName + "\n"), std::string::npos);
}

TEST_F(StewardctlTest, ApplyOfSeveralFilesChecksAllBeforeWritingAny) {
  const std::string other = "7ba7b810-9dad-11d1-80b4-00c04fd430c8";
  types::AppInstanceConfig second = validConfig();
  second.UUIDandVersion.UUID = *types::ParseUuid(other);
  MakeDirs("/var/tmp/configs");
  WriteFile("/var/tmp/configs/a.json", validConfig().EncodeJson());
  WriteFile("/var/tmp/configs/b.json", second.EncodeJson());
  WriteFile("/var/tmp/configs/.hidden.json", "{");
  WriteFile("/var/tmp/configs/notes.txt", "not a config");
  // A broken file among good ones: each is reported, none written.
  WriteFile("/var/tmp/broken.json",
            "{\n  \"UUIDandVersion\": {\"UUID\": \"" + other + "\"}\n  \"Activate\": true\n}\n");
  WriteFile("/var/tmp/copy.json", validConfig().EncodeJson());
  RunResult r = ctl({"apply", "/var/tmp/configs", "/var/tmp/copy.json"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "stewardctl: /var/tmp/copy.json: instance " + kUuid +
                       " is also given by /var/tmp/configs/a.json; "
                       "give each instance once\nstewardctl: nothing applied: 1 of 3 files refused\n");
  EXPECT_FALSE(Exists(kConfigPath));
  r = ctl({"apply", "/var/tmp/configs/", "/var/tmp/broken.json"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "stewardctl: /var/tmp/broken.json:3:3: expected ',' or '}' after a member (not valid JSON)\n"
            "stewardctl: nothing applied: 1 of 3 files refused\n");
  EXPECT_FALSE(Exists(kConfigPath));

  r = ctl({"apply", "--dry-run", "/var/tmp/configs"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.find("/var/tmp/configs/a.json: would be applied: " + kUuid + " version 1\n{"), 0u) << r.out;
  EXPECT_FALSE(Exists(kConfigPath));
  r = ctl({"apply", "/var/tmp/configs"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "/var/tmp/configs/a.json: applied " + kUuid + " version 1\n/var/tmp/configs/b.json: applied " +
                       other + " version 1\n");
  EXPECT_TRUE(Exists("/var/tmp/appsteward/config/" + other + ".json"));
  MakeDirs("/var/tmp/empty");
  r = ctl({"apply", "/var/tmp/empty"});
  EXPECT_EQ(r.err, "stewardctl: /var/tmp/empty holds no *.json file to apply\n");
  EXPECT_EQ(ctl({"apply", "-", "-"}).err, "stewardctl: standard input (-) can be given once only\n");
}

TEST_F(StewardctlTest, DeleteWaitsUntilTheInstanceIsGone) {
  ASSERT_EQ(ctl({"apply", "-"}, validConfig().EncodeJson()).exitStatus, 0);
  types::AppInstanceStatus s;
  s.UUIDandVersion = validConfig().UUIDandVersion;
  s.DisplayName = "web";
  WriteFile(kStatusPath, s.EncodeJson());
  // The status stays (no appsteward here): the wait ends with the timeout.
  RunResult r = ctl({"delete", "--wait", "--timeout", "300ms", "web"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "deleted " + kUuid + "\n");
  EXPECT_EQ(r.err.find("stewardctl: timed out after 300ms waiting for gone: web " + kUuid + ": removing"), 0u) << r.err;
  WriteFile(kConfigPath, validConfig().EncodeJson());
  ::unlink(kStatusPath.c_str());
  r = ctl({"delete", "--wait", kUuid});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "deleted " + kUuid + "\ngone " + kUuid + "\n");
}

// The bash script run as bash runs it: names with blanks come back quoted, and nothing in a name
// is expanded by the shell.
TEST_F(StewardctlTest, CompletionOffersNamesQuoted) {
  types::AppInstanceConfig spaced = validConfig();
  spaced.DisplayName = "my web $(touch /var/tmp/expanded)";
  ASSERT_EQ(ctl({"apply", "-"}, spaced.EncodeJson()).exitStatus, 0);
  RunResult names = ctl({"completion", "names"});
  EXPECT_EQ(names.out, kUuid + "\nmy web $(touch /var/tmp/expanded)\n");
  const std::string dir = kCtl.substr(0, kCtl.rfind('/'));
  RunResult bash =
      RunProgram("/bin/bash", {"-c", "PATH=" + dir +
                                         ":$PATH; source <(stewardctl completion bash); "
                                         "COMP_WORDS=(stewardctl show my); COMP_CWORD=2; _stewardctl; "
                                         "printf '%s\\n' \"${COMPREPLY[@]}\"; "
                                         "COMP_WORDS=(stewardctl delete --wait 6ba); COMP_CWORD=3; _stewardctl; "
                                         "printf '%s\\n' \"${COMPREPLY[@]}\""});
  EXPECT_EQ(bash.out, "my\\ web\\ \\$\\(touch\\ /var/tmp/expanded\\)\n" + kUuid + "\n") << bash.err;
  EXPECT_FALSE(Exists("/var/tmp/expanded"));
  // Each shell's script is the one installed; the others' syntax is checked where they are installed.
  for (const char* shell : {"bash", "zsh", "fish"}) {
    RunResult script = ctl({"completion", shell});
    EXPECT_EQ(script.exitStatus, 0);
    EXPECT_EQ(script.out, *ReadFile(std::string(DEVKIT_SOURCE_DIR) + "/completion/stewardctl." + shell)) << shell;
    const std::string binary = std::string("/usr/bin/") + shell;
    if (!Exists(binary)) continue;
    WriteFile("/var/tmp/completion." + std::string(shell), script.out);
    RunResult check = RunProgram(binary, {"-n", "/var/tmp/completion." + std::string(shell)});
    EXPECT_EQ(check.exitStatus, 0) << shell << ": " << check.err;
  }
}

// ---- status -------------------------------------------------------------------------------

// One agent's object in `status --json`, as text: from its "Agent" key to its end.
std::string agentJson(const std::string& json, const std::string& agent) {
  size_t at = json.find("{\"Agent\":\"" + agent + "\"");
  if (at == std::string::npos) return "";
  return json.substr(at, json.find('}', at) + 1 - at);
}

// The lock of an agent taken by a process that then hands it to a child and closes its own copy:
// the kernel still names the first process, alive and no agent, as the lock's holder. So would
// it name a pid that an unrelated process got once the agent had ended.
TEST_F(StewardctlTest, StatusTakesNoOtherProcessForTheAgent) {
  MakeDirs("/var/run/fetcher/status");
  const std::string lock = "/var/run/fetcher/fetcher.lock";
  int handedOver[2];
  ASSERT_EQ(::pipe(handedOver), 0);
  const pid_t locker = ::fork();
  ASSERT_GE(locker, 0);
  if (locker == 0) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (const pid_t child = ::fork(); child == 0) {
      ::pause();  // holds the lock through the descriptor it was given
      ::_exit(0);
    } else if (child > 0) {
      ::close(fd);
      ssize_t ignored = ::write(handedOver[1], &child, sizeof child);
      (void)ignored;
    }
    ::pause();
    ::_exit(0);
  }
  ::close(handedOver[1]);
  pid_t child = 0;
  ASSERT_EQ(::read(handedOver[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(handedOver[0]);
  // The lock file names the locker, as the agent's would.
  WriteFile(lock, std::to_string(locker) + "\n0.1.0\n");

  RunResult held = ctl({"status", "--json"});
  EXPECT_EQ(held.exitStatus, 1);
  std::string fetcher = agentJson(held.out, "fetcher");
  EXPECT_NE(fetcher.find("\"State\":\"stopped\",\"Pid\":null,\"Since\":null,\"Version\":null"), std::string::npos)
      << fetcher;
  EXPECT_NE(fetcher.find("fetcher is not running: its lock is still held, but pid " + std::to_string(locker) +
                         ", which took it, does not have the lock file open"),
            std::string::npos)
      << fetcher;

  // The locker gone: its pid is no agent either.
  ::kill(locker, SIGKILL);
  ::waitpid(locker, nullptr, 0);
  fetcher = agentJson(ctl({"status", "--json"}).out, "fetcher");
  EXPECT_NE(fetcher.find("\"State\":\"stopped\""), std::string::npos) << fetcher;

  // No holder at all, the file naming a live process (this test's): stopped.
  ::kill(child, SIGKILL);
  WriteFile(lock, std::to_string(::getpid()) + "\n0.1.0\n");
  EXPECT_TRUE(WaitFor([&] {
    return agentJson(ctl({"status", "--json"}).out, "fetcher")
               .find("fetcher is not running: no process holds " + lock) != std::string::npos;
  }));
}

// ---- Operator mistakes against the real agents -------------------------------------------

// appsteward, keymint and the reference siblings, started in this test's namespace.
class StewardctlWithAgents : public ::testing::Test {
 protected:
  static std::vector<StackAgent> stack() {
    return {{"netweaver", std::string(DEVKIT_BIN_DIR) + "/netweaver"},
            {"imgcheck", std::string(DEVKIT_BIN_DIR) + "/imgcheck"},
            {"fetcher", std::string(DEVKIT_BIN_DIR) + "/fetcher"},
            {"vmrunner", std::string(DEVKIT_BIN_DIR) + "/vmrunner", kPlaceholderDomains},
            {"keymint", KEYMINT_PATH},
            {"appsteward", APPSTEWARD_PATH}};
  }
  static std::string logDir() { return std::string(AGENT_LOG_DIR) + "/" + std::to_string(::getpid()); }

  void startAgents() { ASSERT_EQ(StartStack(stack(), logDir(), agents_), "") << "these cases need the whole stack"; }
  pid_t appstewardPid() const { return agents_.back()->pid(); }

  // A case that failed while an agent was stopped must not leave it stopped: it could not be
  // told to end.
  void TearDown() override {
    for (const std::unique_ptr<Program>& agent : agents_) ::kill(agent->pid(), SIGCONT);
  }

  std::vector<std::unique_ptr<Program>> agents_;
};

// One operator mistake: what is run (after `before`), the exit status and what stewardctl says.
struct Mistake {
  std::string what;
  std::vector<std::string> args;
  std::string input;
  int exitStatus;
  std::string says;  // a part of standard error (or of standard output where the mistake shows there)
  std::function<void()> before = nullptr;
  bool asNobody = false;
};

TEST_F(StewardctlWithAgents, OperatorMistakesGetTrueAnswers) {
  const std::string image = "/var/tmp/images/disk.img";
  MakeDirs("/var/tmp/images");
  WriteFile(image, "disk image");
  types::AppInstanceConfig web = validConfig();
  (*web.StorageConfigList)[0].DownloadURL = "file://" + image;
  (*web.StorageConfigList)[0].ImageSha256 = Sha256Hex("disk image");
  web.Activate = true;
  types::AppInstanceConfig v2 = web;
  v2.UUIDandVersion.Version = "2";
  v2.DisplayName = "web-2";
  types::AppInstanceConfig v3 = v2;
  v3.UUIDandVersion.Version = "3";
  v3.Activate = false;
  types::AppInstanceConfig otherImage = web;
  otherImage.UUIDandVersion.Version = "5";
  (*otherImage.StorageConfigList)[0].ImageSha256 = Sha256Hex("another image");
  types::AppInstanceConfig escapes = web;
  escapes.UUIDandVersion.UUID = *types::ParseUuid("7ba7b810-9dad-11d1-80b4-00c04fd430c8");
  escapes.DisplayName =
      "\x1b]0;owned\x07\x1b[2Jevil\xe2\x80\xae"
      "exe.txt";
  types::AppInstanceConfig escapesDry = escapes;
  escapesDry.UUIDandVersion.Version = "2";
  escapesDry.DisplayName =
      "csi\xc2\x9b"
      "2J osc\xc2\x9d"
      "0;x";
  types::AppInstanceConfig prefixNamed = web;
  prefixNamed.UUIDandVersion.UUID = *types::ParseUuid("9ba7b810-9dad-11d1-80b4-00c04fd430c8");
  prefixNamed.DisplayName = "6ba7b810-9";
  prefixNamed.Activate = false;
  const std::string never = "8ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const bool canSwitchUser = ::getuid() == 0 && Exists("/usr/bin/setpriv");

  std::vector<Mistake> table{
      {"list before the agents ever ran",
       {"list"},
       "",
       1,
       "stewardctl: /var/tmp/appsteward/config does not exist: appsteward has never run on this machine (start it "
       "first)"},
      {"apply before the agents ever ran",
       {"apply", "-"},
       web.EncodeJson(),
       1,
       "stewardctl: /var/tmp/appsteward/config does not exist: appsteward has never run on this machine (start it "
       "first)"},
      {"unknown key at top level",
       {"apply", "-"},
       withKey(web, "\"StorageConfigList\"", "\"StorageConfigLst\""),
       1,
       "unknown field StorageConfigLst at top level; did you mean StorageConfigList?",
       [&] { startAgents(); }},
      {"unknown key in a storage entry",
       {"apply", "-"},
       withKey(web, "\"ImageSha256\"", "\"ImageSHA256\""),
       1,
       "unknown field ImageSHA256 at StorageConfigList[0]; did you mean ImageSha256?"},
      {"misspelt Activate",
       {"apply", "-"},
       withKey(web, "\"Activate\"", "\"Activte\""),
       1,
       "unknown field Activte at top level; did you mean Activate?"},
      {"watch of an instance never submitted",
       {"watch", never, "--until", "running", "--timeout", "30"},
       "",
       1,
       "stewardctl: no instance " + never + ": it has neither config nor status (apply it first)"},
      {"plain watch of an instance never submitted",
       {"watch", never},
       "",
       1,
       "stewardctl: no instance " + never + ": it has neither config nor status (apply it first)"},
      {"apply the instance", {"apply", "-"}, web.EncodeJson(), 0, ""},
      {"wait for it", {"watch", "web", "--until", "running", "--timeout", "60"}, "", 0, ""},
      {"changed image of an existing instance",
       {"apply", "-"},
       otherImage.EncodeJson(),
       1,
       "stewardctl: instance " + kUuid + ": StorageConfigList[0].ImageSha256 changed from "},
      {"list as another user",
       {"list"},
       "",
       1,
       "stewardctl: permission denied on /var/tmp/appsteward/config: run stewardctl as the user the agents run as "
       "(root)",
       nullptr,
       true},
      {"apply as another user",
       {"apply", "-"},
       v2.EncodeJson(),
       1,
       "stewardctl: permission denied on /var/tmp/appsteward/config: run stewardctl as the user the agents run as "
       "(root)",
       nullptr,
       true},
      {"apply a new version while appsteward is stopped (SIGSTOP)",
       {"apply", "-"},
       v2.EncodeJson(),
       0,
       "",
       [&] { ASSERT_EQ(::kill(appstewardPid(), SIGSTOP), 0); }},
      {"stale status: the running status of version 1 does not count for version 2",
       {"watch", kUuid, "--until", "running", "--timeout", "2"},
       "",
       1,
       "stewardctl: timed out after 2 s waiting for running: appsteward has not answered version 2 for "},
      {"apply Activate false while appsteward is stopped", {"apply", "-"}, v3.EncodeJson(), 0, ""},
      {"stale status: --until running of Activate false",
       {"watch", kUuid, "--until", "running", "--timeout", "30"},
       "",
       1,
       "stewardctl: instance " + kUuid +
           " version 3 has Activate false: it is installed but never runs; apply a new "
           "version with Activate true"},
      {"stale status: not stopped yet",
       {"watch", kUuid, "--until", "stopped", "--timeout", "2"},
       "",
       1,
       "stewardctl: timed out after 2 s waiting for stopped: appsteward has not answered version 3 for "},
      {"appsteward answers again (SIGCONT)",
       {"watch", kUuid, "--until", "stopped", "--timeout", "60"},
       "",
       0,
       "",
       [&] { ASSERT_EQ(::kill(appstewardPid(), SIGCONT), 0); }},
      {"terminal escapes in a name", {"apply", "-"}, escapes.EncodeJson(), 0, ""},
      {"terminal escapes and a bidirectional override are shown escaped",
       {"list"},
       "",
       0,
       "\\x1b]0;owned\\x07\\x1b[2Jevil\\u202eexe.txt"},
      {"terminal escapes in show", {"show", "7ba7b810"}, "", 0, "Name       \\x1b]0;owned\\x07\\x1b[2Jevil"},
      {"C1 controls in a dry run",
       {"apply", "--dry-run", "-"},
       escapesDry.EncodeJson(),
       0,
       "csi\\u009b2J osc\\u009d0;x"},
      {"a name that is another instance's UUID prefix", {"apply", "-"}, prefixNamed.EncodeJson(), 0, ""},
      {"delete of a name that is another's UUID prefix",
       {"delete", "6ba7b810-9"},
       "",
       1,
       "stewardctl: \"6ba7b810-9\" is ambiguous: it names 2 instances: " + kUuid +
           " (UUID prefix), 9ba7b810-9dad-11d1-80b4-00c04fd430c8 (DisplayName); give the whole UUID (or a longer "
           "prefix)"},
      {"diff with changes exits 1", {"diff", "-"}, v2.EncodeJson(), 1, "~ UUIDandVersion.Version: \"3\" -> \"2\""},
      {"diff without changes exits 0", {"diff", "-"}, v3.EncodeJson(), 0, "no changes to " + kUuid},
      {"a timeout with a unit", {"watch", kUuid, "--until", "stopped", "--timeout", "1m"}, "", 0, ""},
      {"a timeout in no known unit",
       {"watch", kUuid, "--timeout", "30x"},
       "",
       2,
       "stewardctl: --timeout: \"30x\" is not a duration (30s, 2m, 1h, 500ms; a bare number is seconds)"},
      {"delete that waits until appsteward took the instance apart",
       {"delete", "--wait", "--timeout", "60s", "9ba7b810"},
       "",
       0,
       "gone 9ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"undecodable config",
       {"list"},
       "",
       1,
       " does not decode: ",
       [&] { WriteFile(kConfigPath, "{\"UUIDandVersion\":{\"UUID\":\"" + kUuid + "\",\"Version\":4},"); }},
      {"show of an undecodable config", {"show", kUuid}, "", 1, "State      undecodable"},
  };
  std::ostringstream note;
  note << "| mistake | command | exit | message |\n|---|---|---|---|\n";
  for (const Mistake& m : table) {
    if (m.asNobody && !canSwitchUser) {
      std::cout << "skipped (needs root and setpriv): " << m.what << "\n";
      continue;
    }
    if (m.before) m.before();
    if (::testing::Test::HasFatalFailure()) return;
    RunResult r;
    if (m.asNobody) {
      std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", kCtl};
      args.insert(args.end(), m.args.begin(), m.args.end());
      r = RunProgram("/usr/bin/setpriv", args, m.input);
    } else {
      r = ctl(m.args, m.input);
    }
    EXPECT_EQ(r.exitStatus, m.exitStatus) << m.what << "\n" << r.out << r.err;
    EXPECT_NE((r.err + r.out).find(m.says), std::string::npos) << m.what << "\n" << r.out << r.err;
    // Nothing shown on a terminal carries an escape character.
    EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << m.what;
    std::string command = "stewardctl";
    for (const std::string& a : m.args) command += " " + a;
    if (!m.input.empty()) command += " < config";
    if (m.asNobody) command = "setpriv --reuid=nobody ... " + command;
    // What the operator reads: standard error, else the line of standard output that shows the case.
    // (for a watch that ended well, its last line).
    std::string message = r.err;
    if (message.empty() && !r.out.empty()) {
      size_t shows = m.says.empty() ? r.out.size() - 1 : r.out.find(m.says);
      size_t at = shows == 0 ? std::string::npos : r.out.rfind('\n', shows - 1);
      at = at == std::string::npos ? 0 : at + 1;
      message = r.out.substr(at, r.out.find('\n', at) - at);
    }
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::replace(message.begin(), message.end(), '|', '/');
    note << "| " << m.what << " | `" << command << "` | " << r.exitStatus << " | " << message << " |\n";
  }
  std::cout << note.str();
  for (size_t i = 0; i < agents_.size(); ++i) {
    EXPECT_TRUE(agents_[i]->running()) << stack()[i].name << " ended early; see " << logDir();
  }
}

// status against the agents as they run, pause, stop and never started; list and show say when
// appsteward does not run, and print what they printed before.
TEST_F(StewardctlWithAgents, StatusTellsAHealthyDeviceFromASickOne) {
  const std::vector<StackAgent> agents = stack();
  RunResult fresh = ctl({"status"});
  EXPECT_EQ(fresh.exitStatus, 1);
  for (const StackAgent& a : agents) {
    EXPECT_NE(
        fresh.out.find(a.name + " has not started since boot: there is no /var/run/" + a.name + "/" + a.name + ".lock"),
        std::string::npos)
        << fresh.out;
  }
  EXPECT_NE(fresh.out.find("the instance configs cannot be read: "), std::string::npos) << fresh.out;

  const int64_t before = static_cast<int64_t>(::time(nullptr));
  startAgents();
  MakeDirs("/var/tmp/images");
  WriteFile("/var/tmp/images/disk.img", "disk image");
  types::AppInstanceConfig web = validConfig();
  (*web.StorageConfigList)[0].DownloadURL = "file:///var/tmp/images/disk.img";
  (*web.StorageConfigList)[0].ImageSha256 = Sha256Hex("disk image");
  ASSERT_EQ(ctl({"apply", "-"}, web.EncodeJson()).exitStatus, 0);
  ASSERT_EQ(ctl({"watch", kUuid, "--until", "running", "--timeout", "60"}).exitStatus, 0) << "see " << logDir();
  // Healthy once every agent has caught up (the restart chain may still be on its way).
  RunResult healthy;
  EXPECT_TRUE(WaitFor([&] { return (healthy = ctl({"status", "--json"})).exitStatus == 0; })) << healthy.out;
  EXPECT_EQ(healthy.out.find("{\"FormVersion\":1,\"Healthy\":true,\"Agents\":[{\"Agent\":\"appsteward\""), 0u);
  EXPECT_NE(healthy.out.find("\"Configs\":1,\"Answered\":1,\"ConfigsError\":\"\",\"Unanswered\":[],\"Problems\":[]}\n"),
            std::string::npos)
      << healthy.out;
  types::Result<simdjson::dom::element> parsed = types::ParseJson(healthy.out);
  ASSERT_TRUE(parsed) << healthy.out;
  for (size_t i = 0; i < agents.size(); ++i) {
    const std::string json = agentJson(healthy.out, agents[i].name);
    EXPECT_NE(json.find("\"State\":\"running\",\"Pid\":" + std::to_string(agents_[i]->pid()) + ","), std::string::npos)
        << json;
    EXPECT_NE(json.find(std::string("\"Version\":\"") + BUILD_VERSION + "\""), std::string::npos) << json;
    size_t since = json.find("\"Since\":\"");
    ASSERT_NE(since, std::string::npos) << json;
    types::Result<types::Time> started =
        types::ParseRfc3339(json.substr(since + 9, json.find('"', since + 9) - since - 9));
    ASSERT_TRUE(started) << json;
    EXPECT_GE(started->unixSeconds, before - 1) << json;
    EXPECT_LE(started->unixSeconds, static_cast<int64_t>(::time(nullptr))) << json;
  }
  RunResult table = ctl({"status"});
  EXPECT_EQ(table.out.find("AGENT       STATE    PID"), 0u) << table.out;
  EXPECT_NE(table.out.find("configs: 1, answered: 1\nhealthy\n"), std::string::npos) << table.out;

  // While appsteward runs, list and show say nothing more.
  const std::vector<std::vector<std::string>> views{
      {"list"}, {"list", "--json"}, {"show", kUuid}, {"show", "--json", kUuid}};
  std::vector<RunResult> running;
  for (const auto& args : views) {
    running.push_back(ctl(args));
    EXPECT_EQ(running.back().err, "") << args[0];
  }

  // A paused agent serves nothing: not healthy.
  pid_t keymint = agents_[4]->pid();
  ASSERT_EQ(::kill(keymint, SIGSTOP), 0);
  RunResult paused = ctl({"status"});
  EXPECT_EQ(paused.exitStatus, 1);
  EXPECT_NE(paused.out.find("keymint is paused: pid " + std::to_string(keymint) +
                            " is stopped by a signal and serves nothing (SIGCONT resumes it)"),
            std::string::npos)
      << paused.out;
  EXPECT_NE(agentJson(ctl({"status", "--json"}).out, "keymint").find("\"State\":\"paused\""), std::string::npos);
  ::kill(keymint, SIGCONT);

  // appsteward paused: list and show print the same bytes, and say on standard error that the
  // states may be stale.
  ASSERT_EQ(::kill(appstewardPid(), SIGSTOP), 0);
  for (size_t i = 0; i < views.size(); ++i) {
    RunResult r = ctl(views[i]);
    EXPECT_EQ(r.exitStatus, running[i].exitStatus);
    EXPECT_EQ(r.out, running[i].out) << views[i][0];
    EXPECT_EQ(r.err, "stewardctl: appsteward is paused (pid " + std::to_string(appstewardPid()) +
                         " is stopped by a signal): the states shown may be stale (stewardctl status tells more)\n");
  }
  // A new version it has not answered: listed, and a problem once older than the bound.
  types::AppInstanceConfig v2 = web;
  v2.UUIDandVersion.Version = "2";
  ASSERT_EQ(ctl({"apply", "-"}, v2.EncodeJson()).exitStatus, 0);
  RunResult waiting = ctl({"status", "--json"});
  EXPECT_NE(waiting.out.find("\"Unanswered\":[{\"UUID\":\"" + kUuid +
                             "\",\"DisplayName\":\"web\",\"Version\":\"2\",\"StatusVersion\":\"1\",\"Reason\":\"its "
                             "status still answers version 1\",\"AgeSeconds\":"),
            std::string::npos)
      << waiting.out;
  EXPECT_NE(waiting.out.find(",\"Late\":false}]"), std::string::npos) << waiting.out;
  const struct timespec longAgo[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, kConfigPath.c_str(), longAgo, 0), 0);
  RunResult late = ctl({"status"});
  EXPECT_EQ(late.exitStatus, 1);
  EXPECT_NE(late.out.find("configs: 1, answered: 0\nnot answered:\n  web " + kUuid +
                          ": version 2: its status still answers version 1 (for 1 min "),
            std::string::npos)
      << late.out;
  EXPECT_NE(late.out.find("  appsteward has not answered web " + kUuid + ": its status still answers version 1\n"),
            std::string::npos)
      << late.out;
  ASSERT_EQ(::kill(appstewardPid(), SIGCONT), 0);
  EXPECT_TRUE(WaitFor([&] { return ctl({"status"}).exitStatus == 0; })) << ctl({"status"}).out;

  // A stopped agent: no process holds its lock.
  agents_[0]->Stop();
  RunResult stopped = ctl({"status", "--json"});
  EXPECT_EQ(stopped.exitStatus, 1);
  EXPECT_NE(agentJson(stopped.out, "netweaver")
                .find("\"State\":\"stopped\",\"Pid\":null,\"Since\":null,\"Version\":null,\"NewestRecord\":\""),
            std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find("\"Problems\":[\"netweaver is not running: no process holds "
                             "/var/run/netweaver/netweaver.lock\"]}\n"),
            std::string::npos)
      << stopped.out;

  agents_.back()->Stop();
  for (const auto& args : views) {
    EXPECT_EQ(ctl(args).err,
              "stewardctl: appsteward is not running: the states shown may be stale (stewardctl status tells more)\n")
        << args[0];
  }
}

// The example for a local image runs as printed, whatever the image's file name holds.
TEST_F(StewardctlWithAgents, ExampleForALocalImageRunsAsPrinted) {
  startAgents();
  MakeDirs("/var/tmp/images");
  const std::string image = "/var/tmp/images/my \"disk\"\n.img";
  WriteFile(image, "a bootable image");
  RunResult example = ctl({"example", "--image", image});
  ASSERT_EQ(example.exitStatus, 0) << example.err;
  EXPECT_NE(example.out.find("\"ImageSha256\": \"" + Sha256Hex("a bootable image") + "\""), std::string::npos)
      << example.out;
  RunResult applied = ctl({"apply", "-"}, example.out);
  ASSERT_EQ(applied.exitStatus, 0) << applied.err;
  RunResult running = ctl({"watch", "my-app", "--until", "running", "--timeout", "30"});
  EXPECT_EQ(running.exitStatus, 0) << running.err << "; see " << logDir();

  for (const std::string& bad : {std::string("/var/tmp/images/absent.img"), std::string("/var/tmp/images")}) {
    RunResult r = ctl({"example", "--image", bad});
    EXPECT_EQ(r.exitStatus, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
  }
  EXPECT_EQ(ctl({"example", "--image"}).exitStatus, 2);
}

}  // namespace
}  // namespace devkit
