// The whole stack in a private namespace: appsteward, keymint and the four reference sibling
// agents as programs, driven the way an operator does, with stewardctl, and checked through
// every file they publish.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>

#include "devkit/layout.h"
#include "tests/support/httpserver.h"
#include "tests/support/nodeexporter.h"
#include "tests/support/programs.h"
#include "types/appinstancetypes.h"
#include "types/domaintypes.h"
#include "types/eidtypes.h"
#include "types/imagetypes.h"
#include "types/instancebounds.h"
#include "types/networktypes.h"
#include "types/recordfile.h"
#include "watch/loopmetrics.h"
#include "watch/testing/overflow.h"

namespace {

using namespace testsupport;
using types::AppInstanceStatus;

// The order counts: programs_ runs parallel to this list, so restartVmrunner finds an agent's
// process by its index here, the metrics test takes programs_.back() as appsteward, and TearDown
// stops from the end.
const std::vector<StackAgent> kStack{{"netweaver", NETWEAVER_PATH}, {"imgcheck", IMGCHECK_PATH},
                                     {"fetcher", FETCHER_PATH},     {"vmrunner", VMRUNNER_PATH, kPlaceholderDomains},
                                     {"keymint", KEYMINT_PATH},     {"appsteward", APPSTEWARD_PATH}};
const std::string kCtl = STEWARDCTL_PATH;
// Used as directory names under /var/tmp and /var/run by recordsLeft, so the names must be those
// the agents use there. appsteward is not in the list because recordsLeft names its directories
// itself.
const std::vector<std::string> kSiblings{"fetcher", "imgcheck", "keymint", "netweaver", "vmrunner"};

// An image as a config asks for it. The digest is what the config claims, not always what the URL
// delivers: some tests pair a good URL with another digest to make the check fail.
struct Image {
  std::string url, sha;
};

// Starts the whole stack for each test and stops it afterwards. The helpers keep no state of their
// own: they act through stewardctl and look only at files and /proc, so what a test sees is what
// the agents have published by then.
class FullStack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Exists(kCtl)) << "stewardctl is missing at " << kCtl << ": the full-stack tests need it";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    logDir_ = std::string(FULLSTACK_LOG_DIR) + "/" + info->name();
    // StartStack answers with an empty string on success and otherwise with the reason, which the
    // failed comparison prints. The stack() call is virtual, so a derived fixture can start a
    // different set through this same SetUp.
    ASSERT_EQ(StartStack(stack(), logDir_, programs_), "") << "the full-stack tests need the whole stack";
  }
  // An override may change an agent's arguments but should keep the order, because programs_ is
  // indexed by it.
  virtual std::vector<StackAgent> stack() const { return kStack; }

  void TearDown() override {
    // Backwards, so appsteward is stopped before the siblings it works with.
    for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) {
      // Asked before Stop, after which the answer would say nothing about an early end. EXPECT
      // rather than ASSERT, so that the loop goes on and the remaining agents are stopped too.
      EXPECT_TRUE((*it)->running()) << "an agent ended early; see " << logDir_;
      (*it)->Stop();
    }
  }

  static Image makeImage(const std::string& name, const std::string& content) {
    MakeDirs("/var/tmp/images");
    std::string path = "/var/tmp/images/" + name;
    WriteFile(path, content);
    return {"file://" + path, Sha256Hex(content)};
  }

  // A config with one raw image. The defaults give one overlay and one underlay, which is what the
  // tests that count EIDs and networks rely on.
  static types::AppInstanceConfig instance(const std::string& uuid, const std::string& version, const Image& image,
                                           bool activate, int overlays = 1, int underlays = 1) {
    types::AppInstanceConfig c;
    // Dereferenced without a test: callers must pass a well-formed UUID, as kA, kB and kC are.
    c.UUIDandVersion.UUID = *types::ParseUuid(uuid);
    c.UUIDandVersion.Version = version;
    c.DisplayName = "app-" + uuid.substr(0, 4);
    c.FixedResources.Memory = 512;
    c.FixedResources.VCpus = 1;
    types::StorageConfig sc;
    sc.DownloadURL = image.url;
    sc.ImageSha256 = image.sha;
    sc.Format = "raw";
    c.StorageConfigList = std::vector<types::StorageConfig>{sc};
    c.Activate = activate;
    // The list is set even when overlays is 0, so the config then carries an empty list rather
    // than an absent one.
    c.OverlayNetworkList.emplace();
    for (int i = 0; i < overlays; ++i) {
      types::EIDOverlayConfig ol;
      // Two overlays get the IIDs 100 and 101. keymint's status file carries the IID in its name,
      // so the first overlay of kA is found under kA + ":100.json".
      ol.IID = static_cast<uint32_t>(100 + i);
      ol.Allocate = true;
      c.OverlayNetworkList->push_back(ol);
    }
    // Makes that many default entries; 0 gives a list that is present but empty.
    c.UnderlayNetworkList.emplace(underlays);
    return c;
  }

  // The config goes to stewardctl on standard input, which "-" selects. A failed ASSERT in here
  // ends only this helper, not the calling test, which then usually fails at its next wait.
  static void apply(const types::AppInstanceConfig& c) {
    RunResult r = RunProgram(kCtl, {"apply", "-"}, c.EncodeJson());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
  static void remove(const std::string& uuid) {
    RunResult r = RunProgram(kCtl, {"delete", uuid});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }

  // An empty result is what the tests take as "the record is gone", so waiting for a deletion
  // means waiting for this to have no value.
  static std::optional<AppInstanceStatus> status(const std::string& uuid) {
    return ReadRecord<AppInstanceStatus>("/var/run/appsteward/status/" + uuid + ".json");
  }
  // The instance's status once `ok` holds for it; nullopt when it never does.
  static std::optional<AppInstanceStatus> waitUntil(const std::string& uuid,
                                                    const std::function<bool(const AppInstanceStatus&)>& ok) {
    // Kept outside the lambda so that the caller gets the very status that satisfied `ok`. A fresh
    // read after the wait could already show a later state.
    std::optional<AppInstanceStatus> s;
    bool reached = WaitFor([&] {
      s = status(uuid);
      return s && ok(*s);
    });
    // After a timeout s may still hold the last status seen, one that `ok` turned down, so it is
    // dropped.
    return reached ? s : std::nullopt;
  }
  // Both conditions are needed: an instance that is installed but deactivated also has the state
  // Installed, with Activated false.
  static std::optional<AppInstanceStatus> waitRunning(const std::string& uuid) {
    return waitUntil(uuid,
                     [](const AppInstanceStatus& s) { return s.Activated && s.State == types::SwStateInstalled; });
  }

  static std::optional<types::DomainStatus> domain(const std::string& uuid) {
    return ReadRecord<types::DomainStatus>("/var/run/vmrunner/status/" + uuid + ".json");
  }
  // True while the process exists and is not a zombie. A killed process keeps its /proc entry
  // until its parent reaps it, so the entry alone would not prove that it still runs.
  static bool processRuns(int64_t pid) {
    std::optional<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (pid <= 0 || !stat) return false;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // search is for the last one. In "42 (a) b) S 1" that is the one after b, and the state letter
    // S stands two characters further on.
    size_t paren = stat->rfind(')');
    return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
  }

  // Record files left in the siblings' and appsteward's config and status directories (the
  // restart markers are no records).
  static std::vector<std::string> recordsLeft() {
    // Full paths, so that a failed expectation prints which agent left which record.
    std::vector<std::string> left;
    std::vector<std::string> dirs{"/var/tmp/appsteward/config", "/var/run/appsteward/status"};
    for (const std::string& s : kSiblings) {
      dirs.push_back("/var/tmp/" + s + "/config");
      dirs.push_back("/var/run/" + s + "/status");
    }
    for (const std::string& d : dirs) {
      for (const std::string& name : ListDir(d)) {
        if (name != "restart" && name != "restarted") left.push_back(d + "/" + name);
      }
    }
    return left;
  }

  std::string logDir_;
  // In the order of stack(). Each slot owns its process, so restartVmrunner can replace one
  // without moving the others.
  std::vector<std::unique_ptr<Program>> programs_;
};

// The three differ only in the eighth digit, so the first four characters are the same and
// instance() gives all of them the display name "app-6ba7". Only the UUID tells them apart.
const std::string kA = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kB = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
const std::string kC = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";

// Follows one instance through the records of every sibling and compares the values they must
// agree on: the EID in three places, the application number in two and the disk's path in two.
TEST_F(FullStack, OneInstanceRunsWithEveryRecordInPlaceAndLeavesNothingWhenDeleted) {
  Image image = makeImage("disk.img", std::string(300000, 'd'));
  // Built from URL and digest together. The fetcher's and imgcheck's records for the image both
  // carry this name.
  std::string safename = types::UrlToSafename(image.url, image.sha);
  apply(instance(kA, "1", image, true));
  // The reads of the siblings' records below do not wait: once appsteward reports the instance as
  // running, all of them have to be there.
  auto s = waitRunning(kA);
  ASSERT_TRUE(s) << "not running; see " << logDir_;

  auto fetched = ReadRecord<types::FetcherStatus>("/var/run/fetcher/status/" + safename + ".json");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->State, types::SwStateDownloaded);
  EXPECT_EQ(fetched->Size, 300000u);
  auto checked = ReadRecord<types::VerifyImageStatus>("/var/run/imgcheck/status/" + safename + ".json");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->State, types::SwStateVerified);
  // The directory is found by the digest, but the file's name in it is taken from the listing, to
  // be compared with the disk path further down.
  std::vector<std::string> verified = ListDir(devkit::VerifiedDirFor(image.sha));
  ASSERT_EQ(verified.size(), 1u);

  auto eid = ReadRecord<types::EIDStatus>("/var/run/keymint/status/" + kA + ":100.json");
  ASSERT_TRUE(eid);
  ASSERT_EQ(s->EIDList->size(), 1u);
  EXPECT_TRUE((*s->EIDList)[0]->EID.present());
  // keymint's own record is the reference; appsteward's copy here and netweaver's below must both
  // equal it.
  EXPECT_EQ((*s->EIDList)[0]->EID, eid->EID);
  EXPECT_TRUE((*s->EIDList)[0]->PemCert && !(*s->EIDList)[0]->PemCert->empty());

  auto network = ReadRecord<types::AppNetworkStatus>("/var/run/netweaver/status/" + kA + ".json");
  ASSERT_TRUE(network);
  EXPECT_EQ(network->UlNum, 1);
  EXPECT_EQ(network->OlNum, 1);
  EXPECT_EQ((*network->OverlayNetworkList)[0].EID, eid->EID);

  auto dom = domain(kA);
  ASSERT_TRUE(dom);
  EXPECT_TRUE(dom->Activated);
  EXPECT_TRUE(processRuns(dom->DomainId));
  EXPECT_EQ(dom->AppNum, network->AppNum);
  ASSERT_EQ(dom->DiskStatusList->size(), 1u);
  std::string disk = devkit::VerifiedDirFor(image.sha) + "/" + verified[0];
  EXPECT_EQ((*dom->DiskStatusList)[0].ActiveFileLocation, disk);
  EXPECT_EQ((*s->StorageStatusList)[0]->ActiveFileLocation, disk);
  EXPECT_EQ(s->Error, "");

  RunResult show = RunProgram(kCtl, {"show", kA});
  EXPECT_NE(show.out.find("EID " + eid->EID.String()), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("certificate subject"), std::string::npos) << show.out;

  remove(kA);
  EXPECT_TRUE(WaitFor([] { return !status(kA).has_value(); }));
  EXPECT_TRUE(WaitFor([] { return recordsLeft().empty(); })) << ::testing::PrintToString(recordsLeft());
  // Uses the copy of the domain's status read before the deletion, since the record with the
  // process id is gone by now.
  EXPECT_TRUE(WaitFor([&] { return !processRuns(dom->DomainId); }));
  // Not waited for: the image's directory has to be gone by the time no record is left.
  EXPECT_FALSE(Exists(devkit::VerifiedDirFor(image.sha)));
}

TEST_F(FullStack, TwoInstancesShareOneImageAndOneOutlivesTheOther) {
  // The image is served over http and held back until both instances have asked for it, so
  // both requests reach the one fetcher config.
  std::string content(20000, 's');
  LocalHttpServer server(content);
  server.Hold();
  Image image{server.Url("/image"), Sha256Hex(content)};
  std::string safename = types::UrlToSafename(image.url, image.sha);
  std::string fetcherConfigPath = "/var/tmp/fetcher/config/" + safename + ".json";
  apply(instance(kA, "1", image, true));
  apply(instance(kB, "1", image, true));
  // A failure here does not end the test, so the held server is still released below.
  EXPECT_TRUE(WaitFor([&] {
    auto c = ReadRecord<types::FetcherConfig>(fetcherConfigPath);
    return c && c->RefCount == 2;
  }));
  EXPECT_EQ(ListDir("/var/tmp/fetcher/config").size(), 1u);  // one config for the one image
  server.Release();
  ASSERT_TRUE(waitRunning(kA));
  ASSERT_TRUE(waitRunning(kB));

  remove(kA);
  ASSERT_TRUE(WaitFor([] { return !status(kA).has_value(); }));
  // Read once, without waiting: at the moment the first instance's record is gone, the second must
  // still be running undisturbed.
  auto b = status(kB);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Activated);
  EXPECT_EQ(b->State, types::SwStateInstalled);
  auto dom = domain(kB);
  ASSERT_TRUE(dom && dom->Activated);
  EXPECT_TRUE(processRuns(dom->DomainId));
  EXPECT_EQ(ListDir(devkit::VerifiedDirFor(image.sha)).size(), 1u);
  // The second instance still refers to the image, so the shared check config must outlive the
  // first one's deletion.
  EXPECT_TRUE(Exists("/var/tmp/imgcheck/config/" + safename + ".json"));

  remove(kB);
  EXPECT_TRUE(WaitFor([] { return recordsLeft().empty(); })) << ::testing::PrintToString(recordsLeft());
}

TEST_F(FullStack, FailedCheckAndFailedDownloadShowTheAgentsError) {
  Image good = makeImage("good.img", "content");
  // The file can be fetched but has another digest, so the download succeeds and the failure comes
  // from imgcheck.
  Image mismatch{good.url, Sha256Hex("other content")};
  // Nothing is expected to listen on port 1 of the loopback address, so the download fails and the
  // digest never comes into play.
  Image unreachable{"http://127.0.0.1:1/image.img", Sha256Hex("never")};
  apply(instance(kA, "1", mismatch, true));
  apply(instance(kB, "1", unreachable, true));
  auto a = waitUntil(kA, [](const AppInstanceStatus& s) { return s.State == types::SwStateFailed; });
  ASSERT_TRUE(a);
  // rfind with position 0 looks only at the start, so this asks whether the text begins with the
  // agent's name.
  EXPECT_EQ(a->Error.rfind("imgcheck: ", 0), 0u) << a->Error;
  EXPECT_NE(a->Error.find("does not match"), std::string::npos) << a->Error;
  auto b = waitUntil(kB, [](const AppInstanceStatus& s) { return s.State == types::SwStateFailed; });
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Error.rfind("fetcher: ", 0), 0u) << b->Error;
  EXPECT_FALSE(a->Activated || b->Activated);
  EXPECT_FALSE(domain(kA) || domain(kB));
}

// An image server that is away for a while: the instance shows the fetcher's error, and once
// the server answers a retry carries it from failed to running with nothing asked of anyone.
TEST_F(FullStack, AnImageServerOutageHealsWithoutTheOperator) {
  std::string content(30000, 'h');
  // Constructed with false, the server has its URL from the start but takes connections only after
  // Listen().
  LocalHttpServer server(content, false);
  Image image{server.Url("/image"), Sha256Hex(content)};
  apply(instance(kA, "1", image, true));
  auto failed = waitUntil(kA, [](const AppInstanceStatus& s) { return s.State == types::SwStateFailed; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error.rfind("fetcher: ", 0), 0u) << failed->Error;
  std::string fetcherStatus = "/var/run/fetcher/status/" + types::UrlToSafename(image.url, image.sha) + ".json";
  // At least one retry has to be on record before the server appears, so that the recovery below
  // comes from repeated attempts and not from a late first one.
  EXPECT_TRUE(WaitFor([&] {
    auto s = ReadRecord<types::FetcherStatus>(fetcherStatus);
    return s && s->RetryCount >= 1;
  }));
  server.Listen();
  auto running = waitRunning(kA);
  ASSERT_TRUE(running) << "not running after the server came back; see " << logDir_;
  EXPECT_EQ(running->Error, "");
  auto fetched = ReadRecord<types::FetcherStatus>(fetcherStatus);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->State, types::SwStateDownloaded);
  // Success does not set the count back: the retries made during the outage stay visible in the
  // record.
  EXPECT_GE(fetched->RetryCount, 1);
  EXPECT_EQ(fetched->Size, content.size());
}

TEST_F(FullStack, NewVersionsStopAndStartTheInstance) {
  Image image = makeImage("disk.img", "bootable");
  apply(instance(kA, "1", image, true));
  auto running = waitRunning(kA);
  ASSERT_TRUE(running);
  // Kept for later, because the domain's record disappears with the deactivation and could no
  // longer name the process.
  int64_t firstPid = domain(kA)->DomainId;

  apply(instance(kA, "2", image, false));
  // The version ties the answer to the new config; without it a status that still belongs to an
  // earlier version might be accepted.
  auto stopped = waitUntil(kA, [](const AppInstanceStatus& s) {
    return s.UUIDandVersion.Version == "2" && !s.Activated && s.State == types::SwStateInstalled;
  });
  ASSERT_TRUE(stopped) << "not stopped; see " << logDir_;
  EXPECT_TRUE(WaitFor([] { return !domain(kA).has_value(); }));
  EXPECT_TRUE(WaitFor([&] { return !processRuns(firstPid); }));
  EXPECT_TRUE(status(kA).has_value());  // installed, not removed

  apply(instance(kA, "3", image, true));
  auto again = waitUntil(kA, [](const AppInstanceStatus& s) {
    return s.UUIDandVersion.Version == "3" && s.Activated && s.State == types::SwStateInstalled;
  });
  ASSERT_TRUE(again) << "not running again; see " << logDir_;
  auto dom = domain(kA);
  ASSERT_TRUE(dom);
  EXPECT_TRUE(processRuns(dom->DomainId));
}

// The three instances are deleted from different states: running with two overlays, installed but
// never activated and without an underlay, and failed in the download.
TEST_F(FullStack, DeletingEveryInstanceLeavesNoRecordBehind) {
  Image one = makeImage("one.img", "one");
  Image two = makeImage("two.img", "two");
  apply(instance(kA, "1", one, true, 2, 1));
  apply(instance(kB, "1", two, false, 1, 0));
  apply(instance(kC, "1", {"http://127.0.0.1:1/x.img", Sha256Hex("x")}, true));
  ASSERT_TRUE(waitRunning(kA));
  ASSERT_TRUE(waitUntil(kB, [](const AppInstanceStatus& s) { return s.State == types::SwStateInstalled; }));
  ASSERT_TRUE(waitUntil(kC, [](const AppInstanceStatus& s) { return s.State == types::SwStateFailed; }));
  // All deletions are issued before any wait, so the agents have to clean up after the three at
  // the same time.
  for (const std::string& u : {kA, kB, kC}) remove(u);
  EXPECT_TRUE(WaitFor([] { return recordsLeft().empty(); })) << ::testing::PrintToString(recordsLeft());
  EXPECT_TRUE(ListDir(devkit::kVerifiedDir).empty());
  EXPECT_TRUE(ListDir(devkit::kFetchedDir).empty());
}

// The metrics files after a workload whose counts are known: one instance running with two EIDs,
// one whose image fails its check, one config over a bound, an undecodable one and a link, and
// (where the kernel's queue can be filled) an overflow of appsteward's config directory. Each
// file passes promtool, and the real node_exporter serves the counts.
TEST_F(FullStack, MetricsOfAKnownWorkloadAreScrapedByNodeExporter) {
  MakeDirs(watch::kMetricsDir);
  const std::string content(3000, 'm');
  Image good = makeImage("good.img", content);
  apply(instance(kA, "1", good, true, 2));
  // The same URL with another digest counts as an image of its own. The file is therefore fetched
  // twice, and the byte counts expected below are 2 * 3000 = 6000.
  apply(instance(kB, "1", {good.url, Sha256Hex("other content")}, false));
  ASSERT_TRUE(waitRunning(kA)) << "see " << logDir_;
  ASSERT_TRUE(waitUntil(kB, [](const AppInstanceStatus& s) { return s.State == types::SwStateFailed; }));
  const std::string configDir = "/var/tmp/appsteward/config";
  // The bad files come while appsteward's events are lost, so that only the rescan reports them
  // (or, where the queue cannot be filled, their events): each is refused once.
  types::AppInstanceConfig large = instance(kC, "1", good, false);
  // One entry more than the limit, so the file decodes but is refused for its size.
  large.StorageConfigList->resize(types::kMaxInstanceListEntries + 1, (*large.StorageConfigList)[0]);
  const bool overflowed = watch::testing::WhileOverflowed(programs_.back()->pid(), configDir, [&] {
    EXPECT_TRUE(types::WriteFileAtomic(configDir + "/bad.json", "{", "test"));
    // The link points to a valid config in the same directory, so it can be refused only for being
    // a link; it is the one counted as "hostile".
    EXPECT_EQ(::symlink((configDir + "/" + kA + ".json").c_str(), (configDir + "/link.json").c_str()), 0);
    EXPECT_TRUE(types::WriteFileAtomic(configDir + "/" + kC + ".json", large.EncodeJson(), "test"));
  });
  // One overflow is followed by one rescan, so both counters expect this value; both stay 0 where
  // the queue could not be filled.
  const int lost = overflowed ? 1 : 0;

  // The line break at the end is part of what is searched for: without it an expected 1 would also
  // be found in 10 or 12.
  auto refused = [&](const char* reason, int n) {
    return fmt::format("edgeagents_files_refused_total{{agent=\"appsteward\",input=\"{}\",reason=\"{}\"}} {}\n",
                       configDir, reason, n);
  };
  // The two failed instances are kB, whose digest is wrong, and kC, whose config is over the
  // bound. kC's images are not fetched, so the fetches and checks come from kA and kB alone.
  const std::vector<std::string> appsteward = {
      "appsteward_instances{activated=\"true\",state=\"installed\"} 1\n",
      "appsteward_instances{activated=\"false\",state=\"failed\"} 2\n",
      "appsteward_instances_in_error 2\n",
      "appsteward_image_fetches{state=\"downloaded\"} 2\n",
      "appsteward_image_checks{state=\"verified\"} 1\n",
      "appsteward_image_checks{state=\"failed\"} 1\n",
      fmt::format("appsteward_image_downloaded_bytes {}\n", 2 * content.size()),
      fmt::format("appsteward_image_expected_bytes {}\n", 2 * content.size()),
      refused("bound", 1),
      refused("hostile", 1),
      refused("undecodable", 1),
      refused("unreadable", 0),
      fmt::format("edgeagents_watch_overflows_total{{agent=\"appsteward\",input=\"{}\"}} {}\n", configDir, lost),
      fmt::format("edgeagents_watch_rescans_total{{agent=\"appsteward\",input=\"{}\"}} {}\n", configDir, lost),
  };
  // Both EIDs belong to kA's two overlays. kB has an overlay as well, but its image fails the
  // check and no EID is allocated for it.
  const std::vector<std::string> keymint = {
      "keymint_eids_allocated_total{source=\"generated\"} 2\n",
      "keymint_eids_allocated_total{source=\"given\"} 0\n",
      "keymint_eid_failures_total 0\n",
  };
  // Joins the lines that were not found, so an empty result means success and any other is the
  // message to print. A file that does not exist yet is passed in as an empty text and lacks every
  // line.
  auto missing = [](const std::string& text, const std::vector<std::string>& lines) {
    std::string absent;
    for (const std::string& line : lines) {
      if (text.find(line) == std::string::npos) absent += line;
    }
    return absent;
  };
  const std::string appstewardFile = std::string(watch::kMetricsDir) + "/appsteward.prom";
  const std::string keymintFile = std::string(watch::kMetricsDir) + "/keymint.prom";
  // The files follow within the metrics interval of the last change.
  EXPECT_TRUE(WaitFor([&] { return missing(ReadFile(appstewardFile).value_or(""), appsteward).empty(); },
                      std::chrono::seconds(30)))
      << missing(ReadFile(appstewardFile).value_or(""), appsteward) << "in\n"
      << ReadFile(appstewardFile).value_or("");
  EXPECT_TRUE(WaitFor([&] { return missing(ReadFile(keymintFile).value_or(""), keymint).empty(); }))
      << ReadFile(keymintFile).value_or("");
  for (const std::string& file : {appstewardFile, keymintFile}) {
    EXPECT_EQ(PromtoolComplaint(ReadFile(file).value_or("")), "") << file;
  }

  // Scraped only after both files have reached their final counts, so the same lines can be
  // expected from node_exporter without another wait.
  const std::string scraped = ScrapeTextfiles(watch::kMetricsDir, logDir_ + "/node-exporter.log");
  ASSERT_NE(scraped, "") << "node_exporter did not answer; see " << logDir_;
  EXPECT_EQ(missing(scraped, appsteward), "") << scraped;
  EXPECT_EQ(missing(scraped, keymint), "") << scraped;
  EXPECT_NE(scraped.find("node_textfile_scrape_error 0"), std::string::npos) << scraped;
}

// The stack with vmrunner running real guests: a Linux kernel and an initramfs
// (scripts/guest-images) served as the instance's kernel and ramdisk images, booted under QEMU
// with whatever accelerator vmrunner's trial chose (TCG on a machine without working KVM).
class FullStackGuest : public FullStack {
 protected:
  // A guest boots in seconds under TCG; this leaves room for a loaded machine.
  static constexpr std::chrono::seconds kGuestLimit{90};

  void SetUp() override {
#ifdef GUESTS_NEED_THE_TARGET_HOST
    // Returns from SetUp before any agent is started, so programs_ is empty and TearDown has
    // nothing to stop.
    GTEST_SKIP() << "cross build under qemu-user: vmrunner boots guests of the target's architecture, and this "
                    "host has neither that architecture's QEMU system emulator nor its guest kernel";
#endif
    // Must come before any call of guest(), which reads both image files to compute their digests.
    RunResult made = RunProgram(GUEST_IMAGES_SCRIPT, {GUEST_IMAGES_DIR});
    ASSERT_EQ(made.exitStatus, 0) << "the guest's images could not be made: " << made.err;
    FullStack::SetUp();
  }
  // The same agents in the same order, with vmrunner's placeholder arguments removed so that it
  // starts real guests.
  std::vector<StackAgent> stack() const override {
    std::vector<StackAgent> agents = kStack;
    for (StackAgent& a : agents) {
      if (a.name == "vmrunner") a.args.clear();
    }
    return agents;
  }

  static types::AppInstanceConfig guest(const std::string& version, bool activate) {
    types::AppInstanceConfig c;
    c.UUIDandVersion.UUID = *types::ParseUuid(kA);
    c.UUIDandVersion.Version = version;
    c.DisplayName = "guest";
    c.FixedResources.Memory = 256 * 1024;
    c.FixedResources.VCpus = 1;
    c.FixedResources.ExtraArgs = "quiet";
    c.StorageConfigList.emplace();
    for (auto [file, target] : {std::pair{"vmlinuz", "kernel"}, std::pair{"initrd.gz", "ramdisk"}}) {
      std::string path = std::string(GUEST_IMAGES_DIR) + "/" + file;
      types::StorageConfig sc;
      sc.DownloadURL = "file://" + path;
      // Hashed from the file as it is now, so the config matches whatever the script has built.
      // The file must exist, as its content is used without a test.
      sc.ImageSha256 = Sha256Hex(*ReadFile(path));
      sc.Target = target;
      c.StorageConfigList->push_back(sc);
    }
    c.Activate = activate;
    // No overlays, so no EID is needed for a guest; it has one underlay only.
    c.OverlayNetworkList.emplace();
    c.UnderlayNetworkList.emplace(1);
    return c;
  }

  static std::string domainDir() { return "/var/run/vmrunner/domains/" + kA; }
  // A console that does not exist yet counts as not having said it, so this can be polled from
  // before the domain starts.
  static bool consoleSays(const std::string& text) {
    std::optional<std::string> console = ReadFile(domainDir() + "/console");
    return console && console->find(text) != std::string::npos;
  }
  // The same, read through a descriptor opened before: a guest that powers off at once has its
  // domain directory, console included, removed before a later open could read the last line.
  static bool consoleSays(int consoleFd, const std::string& text) {
    std::string console;
    char buf[65536];
    // Each call reads the whole file again from offset 0, and pread leaves the descriptor's own
    // position alone, so repeated polls all see the full text. If the first read fills the buffer,
    // the next starts at 65536; the end of the file or an error ends the loop.
    for (ssize_t n; (n = ::pread(consoleFd, buf, sizeof buf, static_cast<off_t>(console.size()))) > 0;) {
      console.append(buf, static_cast<size_t>(n));
    }
    return console.find(text) != std::string::npos;
  }
  // The running guest's status once its console shows that it booted.
  std::optional<types::DomainStatus> waitBooted() {
    if (!WaitFor([] { return consoleSays("demo guest: Linux"); }, kGuestLimit)) return std::nullopt;
    return domain(kA);
  }
  // Kills vmrunner and starts it again in its place, logging to `log`.
  void restartVmrunner(const std::string& log) {
    // stack() and programs_ share their order, so i names the same agent in both. SIGKILL cannot
    // be caught: the old vmrunner gets no chance to stop its guests or tidy up, which is the case
    // the new one has to handle.
    std::vector<StackAgent> agents = stack();
    for (size_t i = 0; i < agents.size(); ++i) {
      if (agents[i].name != "vmrunner") continue;
      ::kill(programs_[i]->pid(), SIGKILL);
      programs_[i]->Stop();
      programs_[i] = std::make_unique<Program>(agents[i].path, agents[i].args, log);
    }
  }
};

// One guest through its life: it boots and shows its console line, is kept by a restarted
// vmrunner, powers off when deactivated, is reported when its QEMU is killed, and leaves nothing
// when deleted.
TEST_F(FullStackGuest, BootsPowersOffIsKeptAcrossRestartsAndLeavesNothing) {
  apply(guest("1", true));
  ASSERT_TRUE(waitRunning(kA)) << "not running; see " << logDir_;
  auto booted = waitBooted();
  ASSERT_TRUE(booted) << "no console line; see " << logDir_;
  const int64_t qemu = booted->DomainId;
  // Linux cuts a process's comm to 15 characters, so only the beginning, which holds the display
  // name "guest", is compared.
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(qemu) + "/comm").value_or("").rfind("dom-guest.", 0), 0u);

  // A restarted vmrunner keeps the guest and its published status.
  std::optional<std::string> before = ReadFile("/var/run/vmrunner/status/" + kA + ".json");
  // A log of its own, so that the "taken over" line can only come from the new process.
  restartVmrunner(logDir_ + "/vmrunner.2.log");
  EXPECT_TRUE(WaitFor([&] {
    std::optional<std::string> log = ReadFile(logDir_ + "/vmrunner.2.log");
    return log && log->find("taken over: process " + std::to_string(qemu)) != std::string::npos;
  })) << "see "
      << logDir_;
  EXPECT_TRUE(processRuns(qemu));
  // The raw text is compared, so even a record with the same meaning but written differently would
  // fail.
  EXPECT_EQ(ReadFile("/var/run/vmrunner/status/" + kA + ".json"), before);

  // Deactivated, the guest powers off: its console says so, and then the domain is gone.
  const int consoleFd = ::open((domainDir() + "/console").c_str(), O_RDONLY | O_CLOEXEC);
  // The descriptor has to be open before the next config is applied, or the guest's last line
  // could be missed.
  ASSERT_GE(consoleFd, 0) << "see " << logDir_;
  apply(guest("2", false));
  EXPECT_TRUE(WaitFor([&] { return consoleSays(consoleFd, "powering off"); }, kGuestLimit)) << "see " << logDir_;
  ::close(consoleFd);
  EXPECT_TRUE(WaitFor([] { return !domain(kA) && !Exists(domainDir()); }, kGuestLimit)) << "see " << logDir_;
  EXPECT_FALSE(processRuns(qemu));
  // appsteward learns of the stop through vmrunner's record, so its own status may follow a little
  // later and is waited for.
  EXPECT_TRUE(waitUntil(kA, [](const AppInstanceStatus& s) { return !s.Activated; }));

  // A guest whose QEMU is killed is reported, and the instance shows why.
  apply(guest("3", true));
  // The first guest's console went away with its directory, which was waited for above, so the
  // boot line found now is the new guest's.
  auto again = waitBooted();
  ASSERT_TRUE(again) << "no console line; see " << logDir_;
  ::kill(static_cast<pid_t>(again->DomainId), SIGKILL);
  // Unlike after a deactivation, the record stays when the process dies by itself: it has to be
  // present, no longer activated, and to carry the reason.
  auto ended = WaitFor([] { return domain(kA) && !domain(kA)->Activated; }, kGuestLimit) ? domain(kA) : std::nullopt;
  ASSERT_TRUE(ended) << "see " << logDir_;
  EXPECT_NE(ended->LastErr.find("stopped unexpectedly: killed by signal 9"), std::string::npos) << ended->LastErr;
  EXPECT_TRUE(waitUntil(
      kA, [](const AppInstanceStatus& s) { return s.Error.find("stopped unexpectedly") != std::string::npos; }));

  // The instance is deleted while its domain is in error, so the cleanup must work without a
  // running guest.
  remove(kA);
  EXPECT_TRUE(WaitFor([] { return !status(kA).has_value(); }, kGuestLimit)) << "see " << logDir_;
  EXPECT_FALSE(Exists(domainDir()));
  EXPECT_TRUE(ListDir("/var/run/vmrunner/domains").empty());
  EXPECT_TRUE(WaitFor([] { return recordsLeft().empty(); })) << ::testing::PrintToString(recordsLeft());
}

}  // namespace
