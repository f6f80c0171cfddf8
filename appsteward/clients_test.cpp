// The five sibling clients against their maps and files: the status handlers' take-or-drop
// rules, the uplink choice, image references, the network comparison and the domain build.
#include <sys/stat.h>

#include "appsteward/fixeddirs.h"
#include "appsteward/testing/agenttest.h"
#include "types/testing/loghooks.h"
#include "types/types.h"

namespace appsteward::testing {
namespace {

const std::string kX = Safename(kImageX);

types::StorageConfig Storage(const Image& i) {
  types::StorageConfig sc;
  sc.DownloadURL = i.url;
  sc.ImageSha256 = i.sha;
  sc.Target = i.target;
  return sc;
}

using ClientsTest = AgentTest;

// Each status goes through OnStatusModified, which decides whether to take it, and then
// Agent::Evaluate, which updates the instances using that image.
TEST_F(ClientsTest, ImageStatusesAreTakenOnlyWithANewState) {
  Create(MakeConfig({.uuid = kA, .images = {kImageX}}));
  struct Step {
    bool pending;
    types::SwState state;
    std::string lastErr;
    std::string line;  // printed on the decision; empty when the record is dropped
  };
  // The steps share one agent, so each is judged against what the earlier ones left. The pending
  // record is dropped, the same State without the flag makes the entry (2), a new LastErr alone is
  // ignored, and the move from 2 to 3 is taken.
  const Step steps[] = {
      {true, types::SwStateDownloading, "", ""},
      {false, types::SwStateDownloading, "", "fetcher map add for 2\n"},
      {false, types::SwStateDownloading, "slow", ""},  // same State, new LastErr: not heard
      {false, types::SwStateDownloaded, "", "fetcher map changed from 2 to 3\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    ClearLog();
    types::FetcherStatus st;
    st.Safename = kX;
    st.PendingModify = step.pending;
    st.State = step.state;
    st.LastErr = step.lastErr;
    agent->Evaluate(agent->fetcher.OnStatusModified(st));
    EXPECT_EQ(Logged("handleFetcherStatusModify skipping due to Pending* for " + kX), step.pending);
    if (!step.line.empty()) {
      EXPECT_TRUE(Logged(step.line));
    }
    // A dropped record must not reach the instances: doUpdate is logged exactly for the steps that
    // changed the map.
    EXPECT_EQ(Logged("doUpdate for " + kA), !step.line.empty());
  }
  EXPECT_EQ(agent->fetcher.LookupFetcherStatus(kX)->LastErr, "");

  // imgcheck follows the same rule, with its own texts.
  types::VerifyImageStatus vs;
  vs.Safename = kX;
  vs.ImageSha256 = kImageX.sha;
  vs.PendingAdd = true;
  vs.State = types::SwStateVerified;
  ClearLog();
  agent->Evaluate(agent->imgcheck.OnStatusModified(vs));
  EXPECT_TRUE(Logged("handleVerifyImageStatusModify skipped due to Pending* for " + kX));
  vs.PendingAdd = false;
  agent->Evaluate(agent->imgcheck.OnStatusModified(vs));
  EXPECT_TRUE(Logged("imgcheck map add for 4\n"));
  EXPECT_TRUE(Logged("\timgcheckStatus[" + kX + "]: sha256 aaaa safename " + kX + "\n"));
  ClearLog();
  vs.LastErr = "again";
  agent->Evaluate(agent->imgcheck.OnStatusModified(vs));
  EXPECT_FALSE(Logged("doUpdate for"));
}

// A status that changes state is taken in its entry's place: the dump lists the entries in the
// same order as before, with the new state's record, and the lookups by digest follow it.
TEST_F(ClientsTest, ATakenStatusKeepsItsPlaceInTheDump) {
  // Collects the entry lines of the latest dump only: the search starts at the last "Added
  // imgcheckStatus key" line, and each match is followed to its line end. With no such line the
  // result is empty.
  auto dumpLines = [this] {
    std::vector<std::string> lines;
    std::string log = Log();
    for (size_t at = log.rfind("Added imgcheckStatus key");
         (at = log.find("\timgcheckStatus[", at)) != std::string::npos;) {
      size_t end = log.find('\n', at);
      lines.push_back(log.substr(at, end - at));
      at = end;
    }
    return lines;
  };
  for (int i = 0; i < 40; ++i) {
    ImgcheckSays("img-" + std::to_string(i), "sha-" + std::to_string(i), types::SwStateDownloaded);
  }
  ClearLog();
  ImgcheckSays("img-0", "sha-0", types::SwStateDownloaded);  // no change: nothing taken
  EXPECT_FALSE(Logged("imgcheckStatus["));
  ImgcheckSays("img-39", "sha-39", types::SwStateDownloaded);
  ImgcheckSays("img-1", "sha-1", types::SwStateFailed, "bad");  // forces a dump
  std::vector<std::string> current = dumpLines();
  ASSERT_EQ(current.size(), 40u);
  for (int i : {7, 20, 33}) {
    ClearLog();
    // Both digest and State change, so the entry has to be refiled under a new digest while its
    // place in the list stays.
    ImgcheckSays("img-" + std::to_string(i), "sha-new-" + std::to_string(i), types::SwStateVerified);
    std::vector<std::string> after = dumpLines();
    std::vector<std::string> expected = current;
    for (std::string& line : expected) {
      // rfind with position 0 is a starts-with test; the closing bracket keeps a key from matching
      // a longer one, such as img-3 against img-33.
      if (line.rfind("\timgcheckStatus[img-" + std::to_string(i) + "]", 0) == 0) {
        line = "\timgcheckStatus[img-" + std::to_string(i) + "]: sha256 sha-new-" + std::to_string(i) +
               " safename img-" + std::to_string(i);
      }
    }
    EXPECT_EQ(after, expected);
    EXPECT_EQ(CheckOfDigest("sha-new-" + std::to_string(i))->State, types::SwStateVerified);
    // The old digest must stop resolving; an entry left behind in the digest lookup would still
    // answer for an image it no longer describes.
    EXPECT_FALSE(CheckOfDigest("sha-" + std::to_string(i)).ok());
    current = after;
  }
}

// The dump lists every entry up to its bound; one entry more and a single line with the count
// stands in for it, so a device with many images does not log the square of their number.
TEST_F(ClientsTest, TheImgcheckDumpIsLeftOutAboveItsBound) {
  // Counts over the whole log, so ClearLog has to come right before the call whose dump is
  // measured.
  auto countDumpLines = [this] {
    size_t lines = 0;
    std::string log = Log();
    for (size_t at = 0; (at = log.find("\timgcheckStatus[", at)) != std::string::npos; ++at) ++lines;
    return lines;
  };
  // Runs i from 0 to 62, which makes 63 entries; img-63 below is the 64th and exactly fills the
  // bound.
  for (size_t i = 0; i + 1 < appsteward::kMaxDumpedImgcheckEntries; ++i) {
    ImgcheckSays("img-" + std::to_string(i), "sha-" + std::to_string(i), types::SwStateVerified);
  }
  ClearLog();
  const std::string last = "img-" + std::to_string(appsteward::kMaxDumpedImgcheckEntries - 1);
  ImgcheckSays(last, "sha-last", types::SwStateVerified);
  EXPECT_EQ(countDumpLines(), appsteward::kMaxDumpedImgcheckEntries);
  EXPECT_FALSE(Logged("dump left out"));

  ClearLog();
  // The 65th entry is still taken; only its listing is replaced by the count.
  ImgcheckSays("img-over", "sha-over", types::SwStateVerified);
  EXPECT_EQ(countDumpLines(), 0u);
  EXPECT_TRUE(Logged("imgcheckStatus has 65 entries, more than 64: dump left out\n"));
  ClearLog();
  agent->Evaluate(agent->imgcheck.OnStatusDeleted("img-over"));  // back at the bound: dumped again
  EXPECT_EQ(countDumpLines(), appsteward::kMaxDumpedImgcheckEntries);
}

TEST_F(ClientsTest, KeymintIsHeardOnceNetweaverAndVmrunnerAlways) {
  Create(MakeConfig({.uuid = kA, .iids = {1}}));
  KeymintSays(kA, 1, "fd00::1");
  EXPECT_TRUE(Logged("EID map add for fd00::1\n"));
  ClearLog();
  // A second status for the same instance and IID is ignored even though its EID differs: the
  // first one, fd00::1, stays in the map.
  KeymintSays(kA, 1, "fd00::2");
  EXPECT_TRUE(Logged("Exists means no change for fd00::2\n"));
  EXPECT_FALSE(Logged("doUpdate for"));
  EXPECT_EQ(agent->identity.LookupEIDStatus(MakeConfig({.uuid = kA}).UUIDandVersion, 1)->EID.String(), "fd00::1");

  types::AppNetworkStatus ns;
  ns.UUIDandVersion.UUID = U(kA);
  // A status marked IsAppsteward is turned away before the map: nothing is stored, no instance is
  // updated, and not even the closing "done" line appears.
  ns.IsAppsteward = true;
  ClearLog();
  agent->Evaluate(agent->network.OnStatusModified(ns));
  EXPECT_TRUE(Logged("Ignoring IsAppsteward appNetwork status for " + kA + "\n"));
  EXPECT_FALSE(Logged("handleAppNetworkStatusModify done"));
  EXPECT_EQ(agent->network.LookupAppNetworkStatus(kA), nullptr);
  ns.IsAppsteward = false;
  ns.PendingDelete = true;
  agent->Evaluate(agent->network.OnStatusModified(ns));
  EXPECT_TRUE(Logged("handleAppNetworkStatusModify skipped due to Pending* for " + kA));
  ns.PendingDelete = false;
  ClearLog();
  agent->Evaluate(agent->network.OnStatusModified(ns));
  agent->Evaluate(agent->network.OnStatusModified(ns));  // identical: taken again
  // Unlike fetcher and imgcheck there is no comparison with the stored record, so two equal
  // statuses give two updates.
  EXPECT_EQ(CountLogged("doUpdate for " + kA), 2u);

  types::DomainStatus ds;
  ds.UUIDandVersion.UUID = U(kA);
  ds.PendingAdd = true;
  agent->Evaluate(agent->domain.OnStatusModified(ds));
  EXPECT_TRUE(Logged("handleDomainstatusModify skipped due to Pending* for " + kA));
  EXPECT_EQ(agent->domain.LookupDomainStatus(kA), nullptr);
}

TEST_F(ClientsTest, DeleteHandlersOfUnknownKeysFindNothing) {
  agent->Evaluate(agent->fetcher.OnStatusDeleted("nothing"));
  agent->Evaluate(agent->imgcheck.OnStatusDeleted("nothing"));
  agent->Evaluate(agent->identity.OnStatusDeleted("nothing"));
  agent->Evaluate(agent->network.OnStatusDeleted("nothing"));
  agent->Evaluate(agent->domain.OnStatusDeleted("nothing"));
  for (const char* h : {"handleFetcherStatusDelete", "handleVerifyImageStatusDelete", "handleEIDStatusDelete",
                        "handleAppNetworkStatusDelete", "handleDomainStatusDelete"}) {
    EXPECT_TRUE(Logged(std::string(h) + " for nothing - not found\n")) << h;
  }
  EXPECT_FALSE(Logged("create"));  // a lookup never makes a map
}

// A status handler changes its client's map and says which instances that concerns; only the
// loop's handler (Agent::Evaluate) takes them a step further, and the handler's closing line
// follows what that step logs.
TEST_F(ClientsTest, StatusHandlersReportWhatTheyAffectedAndLeaveTheInstancesAlone) {
  Create(MakeConfig({.uuid = kA, .images = {kImageX}}));
  const types::AppInstanceStatus before = PublishedStatus(kA);
  types::FetcherStatus fs;
  fs.Safename = Safename(kImageX);
  fs.State = types::SwStateDownloaded;
  ClearLog();
  const Affected image = agent->fetcher.OnStatusModified(fs);
  EXPECT_EQ(image.scope, Affected::Scope::kImage);
  EXPECT_EQ(image.key, Safename(kImageX));
  EXPECT_FALSE(image.statusGone);
  EXPECT_FALSE(Logged("doUpdate for"));
  EXPECT_FALSE(Logged("handleFetcherStatusModify done"));
  EXPECT_EQ(PublishedStatus(kA), before);
  // Evaluate alone produces both lines, the instance's update first and the handler's closing line
  // after it.
  agent->Evaluate(image);
  EXPECT_LT(Log().find("doUpdate for " + kA), Log().find("handleFetcherStatusModify done for " + Safename(kImageX)));

  types::DomainStatus ds;
  ds.UUIDandVersion.UUID = U(kA);
  const Affected instance = agent->domain.OnStatusModified(ds);
  EXPECT_EQ(instance.scope, Affected::Scope::kInstance);
  EXPECT_EQ(instance.key, kA);
  // The status stored just above is found and dropped, so the result names the instance again, now
  // with statusGone set.
  const Affected gone = agent->domain.OnStatusDeleted(kA);
  EXPECT_EQ(gone.scope, Affected::Scope::kInstance);
  EXPECT_TRUE(gone.statusGone);
  EXPECT_EQ(agent->fetcher.OnStatusDeleted("nothing").scope, Affected::Scope::kNothing);
}

TEST_F(ClientsTest, TheDownloadUplinkIsChosenOnceOneIsFree) {
  // Reads the config file back, so the checks see what fetcher is told rather than the client's
  // map.
  auto ifName = [](const Image& i) {
    return ReadRecord<types::FetcherConfig>(ConfigFilename(kFetcherConfigDir, Safename(i))).IfName;
  };
  const Image a{"u/a", "1", ""}, b{"u/b", "2", ""}, c{"u/c", "3", ""};
  // With no free uplink the download is still requested, with an empty IfName, instead of being
  // held back.
  FreeUplinks({{"eth0", false}});
  agent->fetcher.AddOrRefcountFetcherConfig(Safename(a), Storage(a));
  EXPECT_TRUE(Logged("No FreeUplinks - trying any uplink\n"));
  EXPECT_EQ(ifName(a), "");

  // The choice falls on eth1: eth0 is not free, and eth1 stands before wlan0 in the list.
  FreeUplinks({{"eth0", false}, {"eth1", true}, {"wlan0", true}});
  agent->fetcher.AddOrRefcountFetcherConfig(Safename(b), Storage(b));
  EXPECT_TRUE(Logged("Using interface eth1 for image download\n"));
  EXPECT_EQ(ifName(b), "eth1");
  agent->fetcher.AddOrRefcountFetcherConfig(Safename(a), Storage(a));
  EXPECT_EQ(ifName(a), "");  // an existing entry keeps the uplink it was made with

  // eth1 is no longer listed and the "global" status is even deleted, yet the next entry still
  // gets eth1: the choice outlives the status it came from.
  FreeUplinks({{"wlan0", true}});
  agent->fetcher.OnDeviceNetworkDeleted("global");
  agent->fetcher.AddOrRefcountFetcherConfig(Safename(c), Storage(c));
  EXPECT_EQ(ifName(c), "eth1");  // chosen for the life of the process

  types::DeviceNetworkStatus other;
  agent->fetcher.OnDeviceNetworkModified("other", other);
  agent->fetcher.OnDeviceNetworkDeleted("other");
  EXPECT_TRUE(Logged("handleDNSModify: ignoring other\n"));
  EXPECT_TRUE(Logged("handleDNSDelete: ignoring other\n"));
}

TEST_F(ClientsTest, ConfigFilesAreWholeAndReadableByTheSiblings) {
  // Two holders of one image share one file: the second call rewrites it with RefCount 2 rather
  // than adding another.
  agent->fetcher.AddOrRefcountFetcherConfig(kX, Storage(kImageX));
  agent->fetcher.AddOrRefcountFetcherConfig(kX, Storage(kImageX));
  const std::string path = ConfigFilename(kFetcherConfigDir, kX);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto fc = ReadRecord<types::FetcherConfig>(path);
  EXPECT_EQ(fc.RefCount, 2u);
  EXPECT_EQ(fc.DownloadObjDir, kDownloadDir);
  EXPECT_EQ(fc.VerifiedObjDir, "");
  EXPECT_EQ(ListDir("/var/tmp/fetcher"), std::vector<std::string>{"config"});  // no temporary left
}

// Whichever call first needs a map makes it and logs so; the text tells which path it was,
// "Fetcher" from the release and "fetcher" from the add.
TEST_F(ClientsTest, MapsAnnounceThemselvesAtFirstUse) {
  agent->fetcher.MaybeRemoveFetcherConfig(kX);
  EXPECT_TRUE(Logged("create Fetcher config map\n"));
  EXPECT_TRUE(Logged("Fetcher config missing for remove for " + kX));
  // The first agent already has its fetcher map, so the add path can only show its line on a new
  // one.
  agent = std::make_unique<Agent>();
  ClearLog();
  agent->fetcher.AddOrRefcountFetcherConfig(kX, Storage(kImageX));
  EXPECT_TRUE(Logged("create fetcher config map\n"));
  agent->network.MaybeRemoveAppNetworkConfig(kA);
  EXPECT_TRUE(Logged("create AppNetwork config map\n"));
}

TEST_F(ClientsTest, ChecksAreFoundBySafenameOrDigestAndReleasedByDigest) {
  // The same digest under another URL, so another safename: what is verified once can serve both.
  const Image mirror{"https://mirror/x.qcow2", kImageX.sha, ""};
  EXPECT_EQ(agent->imgcheck.LookupVerifyImageStatusAny(kX, kImageX.sha).error().text,
            "No VerifyImageStatus for safename nor sha");
  agent->imgcheck.MaybeAddVerifyImageConfig(kX, Storage(kImageX));
  ImgcheckSays(kX, kImageX.sha, types::SwStateVerified);
  EXPECT_TRUE(agent->imgcheck.LookupVerifyImageStatus(kX).ok());
  EXPECT_EQ(agent->imgcheck.LookupVerifyImageStatus(Safename(mirror)).error().text,
            "No VerifyImageStatus for safename");
  EXPECT_FALSE(CheckOfDigest("ffff").ok());
  // The mirror's safename is unknown, so the lookup falls back to the digest and returns the entry
  // filed under kX.
  EXPECT_EQ(agent->imgcheck.LookupVerifyImageStatusAny(Safename(mirror), kImageX.sha)->Safename, kX);
  EXPECT_TRUE(Logged("LookupVerifyImageStatusAny: found based on sha aaaa\n"));

  // Releases beyond what was taken never wrap the unsigned counts below zero.
  agent->imgcheck.MaybeRemoveVerifyImageConfigSha256(kImageX.sha);
  // One hold was taken above, so this release brings the count from 1 to 0 and the config file
  // goes. The status entry stays until imgcheck itself withdraws it.
  EXPECT_FALSE(Exists(ConfigFilename(kImgcheckConfigDir, kX)));
  EXPECT_EQ(agent->imgcheck.LookupVerifyImageStatus(kX)->RefCount, 0u);
  agent->imgcheck.MaybeRemoveVerifyImageConfigSha256(kImageX.sha);
  EXPECT_EQ(agent->imgcheck.LookupVerifyImageStatus(kX)->RefCount, 0u);
  // So the release of the next holder is the last again.
  agent->imgcheck.MaybeAddVerifyImageConfig(kX, Storage(kImageX));
  // 0 + 1 - 1 = 0, so the file is removed. Had the extra release wrapped, the count would have
  // ended at the maximum instead of 0 and the file would have stayed.
  agent->imgcheck.MaybeRemoveVerifyImageConfigSha256(kImageX.sha);
  EXPECT_FALSE(Exists(ConfigFilename(kImgcheckConfigDir, kX)));
  ImgcheckGone(kX);
  // With the status gone the digest no longer leads to a config, so the release finds nothing and
  // is only logged.
  agent->imgcheck.MaybeRemoveVerifyImageConfigSha256(kImageX.sha);
  EXPECT_TRUE(Logged("VerifyImage config missing for remove for aaaa\n"));
}

TEST_F(ClientsTest, NetworkConfigsChangeOnlyForListsOfExistingNetworks) {
  // Takes the config by value, so base is never changed. `change` is a bit mask: 1 alters the
  // overlay's ACLs, 2 the underlay's, 4 the LISP server and 8 only the display name.
  auto withLists = [](types::AppInstanceConfig c, int change) {
    auto& ol = (*c.OverlayNetworkList)[0];
    auto& ul = (*c.UnderlayNetworkList)[0];
    ol.ACLs.emplace(1);
    ol.LispServers = std::vector<types::LispServerInfo>{{"ms1", "secret-1"}};
    ul.ACLs.emplace(1);
    if (change & 1) (*ol.ACLs)[0].Matches = std::vector<types::ACEMatch>{{"ip", "10.0.0.1"}};
    if (change & 2) {
      types::ACEAction drop;
      drop.Drop = true;
      (*ul.ACLs)[0].Actions = std::vector<types::ACEAction>{drop};
    }
    if (change & 4) (*ol.LispServers)[0] = {"ms2", "secret-2"};
    if (change & 8) c.DisplayName = "renamed";
    return c;
  };
  const types::AppInstanceConfig base = MakeConfig({.uuid = kA, .iids = {1}, .underlays = 1});
  types::AppInstanceStatus status;
  status.EIDList = std::vector<std::shared_ptr<types::EIDStatusDetails>>{std::make_shared<types::EIDStatusDetails>()};
  const std::string path = ConfigFilename(kNetweaverConfigDir, kA);
  struct Case {
    int change;
    std::vector<std::string> lines;
    bool written;
  };
  // For 1 | 4 only the ACL line is expected although the server changed as well; the config is
  // written all the same. For 8 the file stays byte for byte the same, because a display name
  // alone is no reason to write it.
  const Case cases[] = {
      {1 | 2, {"Over ACLs changed from", "Under ACLs changed from"}, true},
      {1 | 4, {"Over ACLs changed from"}, true},
      {4, {"LispServers changed from [{\"NameOrIp\":\"ms1\"}] to [{\"NameOrIp\":\"ms2\"}]\n"}, true},
      {8, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // An empty agent makes the first add a plain creation, whose file is the reference for the
    // second.
    agent = std::make_unique<Agent>();
    agent->network.MaybeAddAppNetworkConfig(withLists(base, 0), status);
    const std::string before = ReadFile(path);
    ClearLog();
    agent->network.MaybeAddAppNetworkConfig(withLists(base, c.change), status);
    for (const std::string& line : c.lines) EXPECT_TRUE(Logged(line)) << line;
    EXPECT_FALSE(Logged("LispServers changed") && c.change != 4);
    EXPECT_FALSE(Logged("secret"));  // credentials never reach a log line
    EXPECT_EQ(ReadFile(path) != before, c.written);
  }
  // Lists that appear where a written config had none are a change; so are lists changed against
  // a config that a restarted agent read back from its file.
  agent = std::make_unique<Agent>();
  agent->network.MaybeAddAppNetworkConfig(base, status);
  ClearLog();
  // The one ACL added has neither Matches nor Actions, hence the two nulls within it.
  agent->network.MaybeAddAppNetworkConfig(withLists(base, 0), status);
  EXPECT_TRUE(Logged("Over ACLs changed from null to [{\"Matches\":null,\"Actions\":null}]\n"));
  agent = std::make_unique<Agent>();
  agent->ReadBackConfigs();
  ClearLog();
  // The same lists again: the absence of a "changed" line shows that the read back restored them,
  // null members included.
  agent->network.MaybeAddAppNetworkConfig(withLists(base, 0), status);
  EXPECT_FALSE(Logged("changed from"));
  agent->network.MaybeAddAppNetworkConfig(withLists(base, 2), status);
  EXPECT_TRUE(Logged("Under ACLs changed from"));
  EXPECT_TRUE(agent->network.HoldsAppNetworkConfig(kA));
  // A changed number of networks is refused while the config exists.
  ClearLog();
  types::AppInstanceConfig more = withLists(base, 0);
  more.OverlayNetworkList->push_back((*more.OverlayNetworkList)[0]);
  agent->network.MaybeAddAppNetworkConfig(more, status);
  EXPECT_TRUE(Logged("Unsupported: Changed number of overlays for  {" + kA + " 1}\n"));
  EXPECT_FALSE(Logged("MaybeAddAppNetworkConfig done"));
}

TEST_F(ClientsTest, NetworkConfigsKeepNullAndEmptyListsApart) {
  types::AppInstanceConfig config = MakeConfig({.uuid = kA, .iids = {1, 2}});
  (*config.OverlayNetworkList)[1].ACLs.emplace();  // the first overlay's lists stay absent
  types::AppInstanceStatus status;
  status.EIDList.emplace();
  for (int i = 0; i < 2; ++i) status.EIDList->push_back(std::make_shared<types::EIDStatusDetails>());
  agent->network.MaybeAddAppNetworkConfig(config, status);
  std::string json = ReadFile(ConfigFilename(kNetweaverConfigDir, kA));
  EXPECT_NE(json.find("\"ACLs\":null,\"NameToEidList\":null,\"LispServers\":null,\"AdditionalInfoDevice\":null"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"ACLs\":[],"), std::string::npos) << json;
  // No underlays were asked for, yet the list is written as [] and not as null, unlike the first
  // overlay's members.
  EXPECT_NE(json.find("\"UnderlayNetworkList\":[]"), std::string::npos) << json;
}

TEST_F(ClientsTest, DomainConfigsPlaceImagesByTheirTarget) {
  // The image without a target becomes a disk; "kernel" and "ramdisk" turn the image into a path
  // field instead, so only one of the three ends up in DiskConfigList.
  const Image disk{"u/disk", "d1", ""}, kernel{"u/kernel", "k1", "kernel"}, ramdisk{"u/initrd", "r1", "ramdisk"};
  // Each digest directory holds exactly one file, as the build requires; the image's path is the
  // verified directory, the digest and that file name.
  for (const Image& i : {disk, kernel, ramdisk}) PlaceVerified(i.sha, i.sha + ".img");
  types::AppInstanceConfig config = MakeConfig({.uuid = kA, .images = {disk, kernel, ramdisk}});
  config.FixedResources.Kernel = "/boot/vmlinuz";
  // No network status is passed, so AppNum is 0 and VifList null below.
  ASSERT_TRUE(agent->domain.MaybeAddDomainConfig(config, nullptr).ok());
  auto dc = ReadRecord<types::DomainConfig>(ConfigFilename(kVmrunnerConfigDir, kA));
  ASSERT_EQ(dc.DiskConfigList->size(), 1u);
  EXPECT_EQ((*dc.DiskConfigList)[0].ImageSha256, "d1");
  EXPECT_EQ(dc.Kernel, std::string(kVerifiedDir) + "k1/k1.img");
  EXPECT_EQ(dc.Ramdisk, std::string(kVerifiedDir) + "r1/r1.img");
  // The instance's own kernel path loses to the image, with a log line; no ramdisk path was set,
  // so nothing is overridden there.
  EXPECT_EQ(CountLogged("Overriding kernel /boot/vmlinuz with URL u/kernel location"), 1u);
  EXPECT_FALSE(Logged("Overriding ramdisk"));
  EXPECT_EQ(dc.AppNum, 0);
  EXPECT_NE(ReadFile(ConfigFilename(kVmrunnerConfigDir, kA)).find("\"VifList\":null"), std::string::npos);

  // Rebuilt only when Activate flips.
  const std::string before = ReadFile(ConfigFilename(kVmrunnerConfigDir, kA));
  // Dropping an image changes the config but not Activate, so the existing file is kept as it is.
  config.StorageConfigList->pop_back();
  ASSERT_TRUE(agent->domain.MaybeAddDomainConfig(config, nullptr).ok());
  EXPECT_TRUE(Logged("Domain config already exists for " + kA + "\n"));
  EXPECT_EQ(ReadFile(ConfigFilename(kVmrunnerConfigDir, kA)), before);
  config.Activate = true;
  ASSERT_TRUE(agent->domain.MaybeAddDomainConfig(config, nullptr).ok());
  EXPECT_TRUE(Logged("Domain config: Activate changed " + kA + "\n"));
  EXPECT_TRUE(ReadRecord<types::DomainConfig>(ConfigFilename(kVmrunnerConfigDir, kA)).Activate);
}

TEST_F(ClientsTest, DomainConfigErrorsChangeNothing) {
  // "two" holds two files and "empty" none: both are reported as "Multiple files", since exactly
  // one is required.
  PlaceVerified("two", "a");
  PlaceVerified("two", "b");
  ::mkdir((std::string(kVerifiedDir) + "empty").c_str(), 0700);
  // d1 has its one file, so the first case can fail only for its target, which is compared with
  // case: "Disk" is not known.
  PlaceVerified("d1");
  const std::string v = kVerifiedDir;
  struct Case {
    Image image;
    std::string error;
  };
  // The digest ".." would lead out of the verified directory, so it is refused by its shape, not
  // by what lies there.
  const Case cases[] = {
      {{"u/x", "d1", "Disk"}, "Unknown target Disk"},
      {{"u/x", "empty", ""}, "Multiple files in " + v + "empty\n"},
      {{"u/x", "two", "kernel"}, "Multiple files in " + v + "two\n"},
      {{"u/x", "gone", ""}, "stat " + v + "gone: No such file or directory"},
      {{"u/x", "..", ""}, "Image digest \"..\" of u/x is not a single path element"},
      {{"u/x", "", ""}, "Image digest \"\" of u/x is not a single path element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The same kA serves each case, because a failed build leaves no config file behind for the
    // next one to find.
    types::Status s = agent->domain.MaybeAddDomainConfig(MakeConfig({.uuid = kA, .images = {c.image}}), nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, c.error);
    EXPECT_FALSE(Exists(ConfigFilename(kVmrunnerConfigDir, kA)));
  }
  EXPECT_TRUE(Logged("Missing directory: " + v + "gone, "));
}

}  // namespace
}  // namespace appsteward::testing
