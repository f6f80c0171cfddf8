// Activation and deactivation: network before domain on the way up, domain before network on
// the way down, errors taken over from vmrunner, and disk locations from the domain status.
#include "appsteward/fixeddirs.h"
#include "appsteward/testing/agenttest.h"
#include "types/types.h"

namespace appsteward::testing {
namespace {

// Plays the sibling agents against one instance, kA: a test creates its config, feeds in statuses
// one at a time, and after each looks at the config files written for netweaver and vmrunner and
// at the instance's own status. The order of the feeds is what is tested, since each one lets the
// instance move at most to the next stage that lacks an answer. Most tests start from
// InstallToRun, which stops just short of the network status.
const std::string kNetConfig = ConfigFilename(kNetweaverConfigDir, kA);
const std::string kDomConfig = ConfigFilename(kVmrunnerConfigDir, kA);

class ActivateTest : public AgentTest {
 protected:
  // Installed (image checked, EID allocated), asked to run; netweaver and vmrunner not heard yet.
  void InstallToRun() {
    PlaceVerified(kImageX.sha);
    Create(MakeConfig({.uuid = kA, .images = {kImageX}, .iids = {1}, .activate = true, .underlays = 1}));
    FetcherSays(Safename(kImageX), types::SwStateDownloaded);
    ImgcheckSays(Safename(kImageX), kImageX.sha, types::SwStateVerified);
    // The EID given here is the one that the overlay entry of the network config must carry later.
    KeymintSays(kA, 1, "fd00::7");
  }
};

// The domain's interfaces are as many of each list as netweaver both counts and lists.
TEST_F(ActivateTest, DomainInterfacesFollowTheCountsWithinTheLists) {
  struct Case {
    int64_t ulnum, olnum;
    std::vector<std::string> vifs;
  };
  // Both lists hold one entry throughout and only the counts vary. A count of 3 over one underlay
  // still gives just vu0, and -1 gives no underlay at all, as 0 would.
  const Case cases[] = {
      {1, 1, {"vu0", "vo0"}}, {3, 1, {"vu0", "vo0"}},  // counted beyond the list
      {1, 0, {"vu0"}},        {-1, 1, {"vo0"}},       {0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ulnum << " " << c.olnum);
    // A new agent for each case, without ReadBackConfigs, so the domain config left on disk by the
    // case before is not taken back as already asked for.
    agent = std::make_unique<Agent>();
    InstallToRun();
    types::AppNetworkStatus st;
    st.UUIDandVersion.UUID = U(kA);
    st.UlNum = c.ulnum;
    st.OlNum = c.olnum;
    types::UnderlayNetworkStatus ul;
    ul.Vif = "vu0";
    st.UnderlayNetworkList = std::vector<types::UnderlayNetworkStatus>{ul};
    types::OverlayNetworkStatus ol;
    ol.Vif = "vo0";
    st.OverlayNetworkList = std::vector<types::OverlayNetworkStatus>{ol};
    // OnStatusModified updates only the client's maps and returns what is affected; Evaluate then
    // runs the instance's step, which writes the domain config read below.
    agent->Evaluate(agent->network.OnStatusModified(st));
    auto dom = ReadRecord<types::DomainConfig>(kDomConfig);
    // The list must be present even in the 0, 0 case, where it is empty.
    ASSERT_TRUE(dom.VifList.has_value());
    std::vector<std::string> vifs;
    for (const types::VifInfo& vif : *dom.VifList) vifs.push_back(vif.Vif);
    EXPECT_EQ(vifs, c.vifs);
  }
}

TEST_F(ActivateTest, TheNetworkComesFirstThenTheDomain) {
  InstallToRun();
  EXPECT_TRUE(Logged("Waiting for AppNetworkStatus for " + kA));
  // InstallToRun gives no network status, so doActivate returns before it asks for a domain.
  EXPECT_FALSE(Exists(kDomConfig));
  auto net = ReadRecord<types::AppNetworkConfig>(kNetConfig);
  EXPECT_FALSE(net.IsAppsteward);
  ASSERT_EQ(net.OverlayNetworkList->size(), 1u);
  EXPECT_EQ((*net.OverlayNetworkList)[0].EID.String(), "fd00::7");
  EXPECT_EQ((*net.OverlayNetworkList)[0].IID, 1u);
  EXPECT_FALSE((*net.OverlayNetworkList)[0].AdditionalInfoDevice.has_value());
  EXPECT_EQ(net.UnderlayNetworkList->size(), 1u);

  NetweaverSays(kA, 1, 1);
  auto dom = ReadRecord<types::DomainConfig>(kDomConfig);
  EXPECT_TRUE(dom.Activate);
  EXPECT_EQ(dom.AppNum, 7);
  ASSERT_EQ(dom.VifList->size(), 2u);
  EXPECT_EQ((*dom.VifList)[0].Vif, "vu0");  // underlay first
  EXPECT_EQ((*dom.VifList)[1].Vif, "vo0");
  ASSERT_EQ(dom.DiskConfigList->size(), 1u);
  EXPECT_TRUE(Logged("Waiting for DomainStatus for " + kA));
  EXPECT_FALSE(Status(kA).Activated);

  VmrunnerSays(kA, false);  // starting, no error: nothing to publish
  EXPECT_FALSE(Status(kA).Activated);
  // Still not activated, but now with an error: doActivate returns true, and the text reaches the
  // published status.
  VmrunnerSays(kA, false, {}, "out of memory");
  EXPECT_EQ(PublishedStatus(kA).Error, "out of memory");
  EXPECT_FALSE(PublishedStatus(kA).ErrorTime.IsZero());

  types::DiskStatus disk;
  disk.ImageSha256 = kImageX.sha;
  disk.ActiveFileLocation = "/persist/img/x.qcow2";
  VmrunnerSays(kA, true, {disk});
  types::AppInstanceStatus s = PublishedStatus(kA);
  EXPECT_TRUE(s.Activated);
  // A running instance keeps the state Installed; it is the Activated flag that tells it apart
  // from a stopped one.
  EXPECT_EQ(s.State, types::SwStateInstalled);
  EXPECT_EQ((*s.StorageStatusList)[0]->ActiveFileLocation, "/persist/img/x.qcow2");
}

TEST_F(ActivateTest, EveryEntryWithTheDisksDigestTakesItsLocation) {
  PlaceVerified(kImageX.sha);
  // Another URL with the same digest gives the instance a second storage entry that the same disk
  // matches.
  const Image mirror{"https://mirror/x.qcow2", kImageX.sha, ""};
  Install({.uuid = kA, .images = {kImageX, mirror}, .activate = true});
  types::DiskStatus disk;
  disk.ImageSha256 = kImageX.sha;
  disk.ActiveFileLocation = "/persist/x";
  types::DiskStatus stranger;
  // No storage entry has this digest, so the disk changes nothing and only leaves the "No SSL"
  // line in the log.
  stranger.ImageSha256 = "ffff";
  // Drops the lines logged during Install, so that the count below covers this one domain status.
  ClearLog();
  VmrunnerSays(kA, true, {disk, stranger});
  // One disk matched against two entries gives two lines; stopping at the first match would give
  // one and leave the mirror's entry without the location.
  EXPECT_EQ(CountLogged("Found SSL ActiveFileLocation for " + kA + ": /persist/x"), 2u);
  EXPECT_TRUE(Logged("No SSL ActiveFileLocation for " + kA));
  types::AppInstanceStatus s = PublishedStatus(kA);
  for (const auto& ss : *s.StorageStatusList) EXPECT_EQ(ss->ActiveFileLocation, "/persist/x");
}

TEST_F(ActivateTest, DeactivationTakesTheDomainDownFirstAndEndsInstalled) {
  InstallToRun();
  NetweaverSays(kA, 1, 1);
  VmrunnerSays(kA, true);
  ASSERT_TRUE(PublishedStatus(kA).Activated);

  // The new version clears activate. One step withdraws the domain config, then stops because
  // vmrunner's status is still there.
  Create(MakeConfig({.uuid = kA, .version = "2", .images = {kImageX}, .iids = {1}, .activate = false, .underlays = 1}));
  EXPECT_FALSE(Exists(kDomConfig));
  EXPECT_TRUE(Exists(kNetConfig));  // untouched while the domain status is there
  EXPECT_TRUE(Logged("Waiting for DomainStatus removal for " + kA));

  VmrunnerGone(kA);
  EXPECT_FALSE(Exists(kNetConfig));
  // The domain is gone and the network config withdrawn, but the network status remains, so
  // doInactivate has returned before clearing the flag.
  EXPECT_TRUE(Status(kA).Activated);
  NetweaverGone(kA);
  types::AppInstanceStatus s = PublishedStatus(kA);
  EXPECT_FALSE(s.Activated);
  EXPECT_EQ(s.State, types::SwStateInstalled);
  EXPECT_EQ(s.UUIDandVersion.Version, "2");
  // Still installed: its images and EID stay asked for.
  EXPECT_TRUE(Exists(ConfigFilename(kFetcherConfigDir, Safename(kImageX))));
  EXPECT_TRUE(Exists(ConfigFilename(kImgcheckConfigDir, Safename(kImageX))));
  EXPECT_TRUE(Exists(ConfigFilename(kKeymintConfigDir, kA + ":1")));

  // A new version that asks to run brings it up again.
  Create(MakeConfig({.uuid = kA, .version = "3", .images = {kImageX}, .iids = {1}, .activate = true, .underlays = 1}));
  // The earlier network config was removed on the way down, so finding the file here shows that it
  // was written again.
  EXPECT_TRUE(Exists(kNetConfig));
  NetweaverSays(kA, 1, 1);
  EXPECT_TRUE(ReadRecord<types::DomainConfig>(kDomConfig).Activate);
  VmrunnerSays(kA, true);
  EXPECT_TRUE(PublishedStatus(kA).Activated);
  EXPECT_EQ(PublishedStatus(kA).UUIDandVersion.Version, "3");
}

TEST_F(ActivateTest, AnErrorWhileStoppingIsTakenOver) {
  InstallToRun();
  NetweaverSays(kA, 1, 1);
  VmrunnerSays(kA, true);
  Create(MakeConfig({.uuid = kA, .version = "2", .images = {kImageX}, .iids = {1}, .underlays = 1}));
  // A status that is still present, not activated and with an error is the combination that
  // doInactivate copies into the instance status.
  VmrunnerSays(kA, false, {}, "cannot stop");
  EXPECT_EQ(PublishedStatus(kA).Error, "cannot stop");
  // Taking over the error does not end the deactivation: the flag is cleared only once the domain
  // and network statuses have both gone.
  EXPECT_TRUE(PublishedStatus(kA).Activated);
}

}  // namespace
}  // namespace appsteward::testing
