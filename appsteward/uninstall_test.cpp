// Uninstall: deactivation first, EIDs next, image references last; whatever was asked of the
// siblings is released, and an image stays asked for while any instance still holds it.
#include "appsteward/fixeddirs.h"
#include "appsteward/testing/agenttest.h"
#include "types/types.h"

namespace appsteward::testing {
namespace {

// Removals are driven step by step here: a test deletes the config, then plays the siblings'
// answers one at a time and looks at what is still asked of the others.
class UninstallTest : public AgentTest {
 protected:
  // The sibling config directories must be wholly empty, not just free of files for `uuid`, so
  // this fits a test whose other instances, if there were any, are already gone.
  void ExpectNothingLeftFor(const std::string& uuid) {
    EXPECT_EQ(agent->store.LookupStatus(uuid), nullptr);
    EXPECT_FALSE(Exists(StatusFilename(uuid)));
    for (const char* dir :
         {kFetcherConfigDir, kImgcheckConfigDir, kKeymintConfigDir, kNetweaverConfigDir, kVmrunnerConfigDir}) {
      EXPECT_EQ(ListDir(dir), std::vector<std::string>{}) << dir;
    }
  }
};

TEST_F(UninstallTest, ARunningInstanceIsTakenApartInOrder) {
  PlaceVerified(kImageX.sha);
  Install({.uuid = kA, .images = {kImageX}, .iids = {1}, .activate = true});
  ASSERT_TRUE(PublishedStatus(kA).Activated);
  Delete(kA);
  // Only the domain goes first; EIDs and references are untouched until the instance is down.
  EXPECT_FALSE(Exists(ConfigFilename(kVmrunnerConfigDir, kA)));
  EXPECT_TRUE(Exists(ConfigFilename(kNetweaverConfigDir, kA)));
  // The removal stops at the first sibling that has not let go, so the EID config and the fetcher
  // flag must still stand here.
  EXPECT_TRUE(Exists(ConfigFilename(kKeymintConfigDir, kA + ":1")));
  EXPECT_TRUE((*Status(kA).StorageStatusList)[0]->HasFetcherRef);

  VmrunnerGone(kA);
  EXPECT_FALSE(Exists(ConfigFilename(kNetweaverConfigDir, kA)));
  NetweaverGone(kA);
  EXPECT_FALSE(Exists(ConfigFilename(kKeymintConfigDir, kA + ":1")));
  EXPECT_TRUE(Logged("Waiting for all EID frees for " + kA));
  EXPECT_TRUE(Exists(ConfigFilename(kFetcherConfigDir, Safename(kImageX))));

  KeymintGone(kA, 1);
  // doUninstall logs this same text twice in one pass, after the imgcheck references and after the
  // fetcher references. Two lines therefore mean one completed pass; the pass that waited for the
  // EID returned before reaching either.
  EXPECT_EQ(CountLogged("Done with all verify removes for " + kA), 2u);
  ExpectNothingLeftFor(kA);
}

TEST_F(UninstallTest, AnImageStaysAskedForWhileAnyInstanceHoldsIt) {
  const Image mirror{"https://mirror/x.qcow2", kImageX.sha, ""};  // same digest, other safe name
  const std::string x = Safename(kImageX);
  Create(MakeConfig({.uuid = kA, .images = {kImageX}}));
  Create(MakeConfig({.uuid = kB, .images = {kImageX, mirror}}));
  FetcherSays(x, types::SwStateDownloaded);
  ImgcheckSays(x, kImageX.sha, types::SwStateVerified);  // B takes the mirror's check by digest
  ASSERT_EQ(PublishedStatus(kA).State, types::SwStateInstalled);
  ASSERT_EQ(PublishedStatus(kB).State, types::SwStateInstalled);
  // imgcheck repeats its status with the same State: dropped, and no reference depends on it.
  ImgcheckSays(x, kImageX.sha, types::SwStateVerified);

  Delete(kA);
  EXPECT_EQ(ReadRecord<types::FetcherConfig>(ConfigFilename(kFetcherConfigDir, x)).RefCount, 2u);
  EXPECT_TRUE(Exists(ConfigFilename(kImgcheckConfigDir, x)));
  // Three storage entries held this digest: one of A, and two of B (x and its mirror). Giving back
  // A's leaves 2.
  EXPECT_TRUE(Logged("MaybeRemoveVerifyImageConfig remaining RefCount 2 for " + kImageX.sha));

  Delete(kB);
  EXPECT_TRUE(Logged("MaybeRemoveVerifyImageConfig RefCount zerp for " + kImageX.sha));
  ExpectNothingLeftFor(kB);
}

// An instance that never reached Activated must still go through doInactivate, which doRemove
// decides from HasDomainOrNetwork and not from the flag alone.
TEST_F(UninstallTest, WhateverWasAskedOfVmrunnerAndNetweaverIsTakenDown) {
  struct Case {
    const char* name;
    bool activate;
    bool networkStatus;  // netweaver answered (so the domain config was asked too)
  };
  for (const Case& c : {Case{"installed, inactive domain config", false, false},
                        Case{"activation waiting for the network", true, false},
                        Case{"activation waiting for the domain", true, true}}) {
    SCOPED_TRACE(c.name);
    // A new agent starts each case without the maps of the one before; the previous case has
    // already shown the config directories empty.
    agent = std::make_unique<Agent>();
    Install({.uuid = kA, .images = {kImageX}, .activate = false});
    if (c.activate) Create(MakeConfig({.uuid = kA, .version = "2", .images = {kImageX}, .activate = true}));
    if (c.networkStatus) NetweaverSays(kA, 0, 0);
    ASSERT_FALSE(Status(kA).Activated);
    EXPECT_EQ(Exists(ConfigFilename(kNetweaverConfigDir, kA)), c.activate);
    Delete(kA);
    // Once netweaver has answered, the removal waits for its status to go. Without an answer,
    // Delete alone must finish the job.
    if (c.networkStatus) NetweaverGone(kA);
    ExpectNothingLeftFor(kA);
  }
}

// The status entry of B is still empty, so its IID is 0 and the walk over EIDList cannot name IID
// 5. The config goes through MaybeRemoveAllEIDConfigs.
TEST_F(UninstallTest, AnEidAskedBeforeKeymintAnsweredIsReleased) {
  Install({.uuid = kA, .images = {kImageX}});
  Create(MakeConfig({.uuid = kB, .iids = {5}}));
  ASSERT_TRUE(Exists(ConfigFilename(kKeymintConfigDir, kB + ":5")));
  Delete(kB);
  EXPECT_FALSE(Exists(ConfigFilename(kKeymintConfigDir, kB + ":5")));
  EXPECT_EQ(agent->store.LookupStatus(kB), nullptr);
}

TEST_F(UninstallTest, EidsFreedOneAfterTheOther) {
  Install({.uuid = kA, .iids = {1, 2}});
  Delete(kA);
  // Delete already logged both EIDs as not gone, so the log is cleared to see what the next pass
  // waits for.
  ClearLog();
  KeymintGone(kA, 1);
  EXPECT_TRUE(Logged("LookupEIDStatus not gone on remove for " + kA + ":2"));
  EXPECT_FALSE((*PublishedStatus(kA).EIDList)[0]->EID.present());  // emptied, and published
  // The entry still waited for must keep its IID, because the next pass looks up keymint's status
  // by it.
  EXPECT_EQ((*Status(kA).EIDList)[1]->IID, 2u);
  KeymintGone(kA, 2);
  ExpectNothingLeftFor(kA);
}

// With no images and no EIDs, one doRemove call takes down the inactive domain config and then
// runs doUninstall to its end, with no sibling to wait for.
TEST_F(UninstallTest, AnInstanceThatHoldsNothingIsGoneAtOnce) {
  Create(MakeConfig({.uuid = kA}));
  Delete(kA);
  EXPECT_TRUE(Logged("removeAIStatusUUID remove done for " + kA));
  ExpectNothingLeftFor(kA);
}

}  // namespace
}  // namespace appsteward::testing
