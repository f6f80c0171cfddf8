// The instance store: first statuses, deep config comparison, versions, the safe-name walks
// through their indexes, the shared list entries of a working copy, and sibling deletions.
#include "appsteward/updatestatus.h"

#include "appsteward/agenttest.h"
#include "appsteward/dirs.h"
#include "types/types.h"

namespace appsteward::testing {
namespace {

// A third instance, used as the bystander that changes to the other two must not touch.
const std::string kC = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
// Differs from kImageX in both URL and digest, so neither its safe name nor its digest leads to
// the same records.
const Image kImageY{"https://images/y.qcow2", "bbbb", ""};

using StoreTest = AgentTest;

TEST_F(StoreTest, NewConfigGetsAFirstStatusWithEmptyLists) {
  types::AppInstanceConfig config = MakeConfig({.uuid = kA});
  config.StorageConfigList.reset();  // absent lists in the config ...
  config.OverlayNetworkList.reset();
  Create(config);

  // One string spans three log lines, which also fixes their order: both maps are created before
  // the config is looked up and added.
  EXPECT_TRUE(Logged("create AIC map\ncreate AIS map\nAI config add for " + kA + "\n"));
  std::string published = ReadFile(StatusFilename(kA));
  // ... still give present, empty lists in the status.
  EXPECT_NE(published.find("\"StorageStatusList\":[],\"EIDList\":[]"), std::string::npos) << published;
  // Nothing to fetch, check or allocate: installed at once, with an inactive domain config.
  EXPECT_EQ(PublishedStatus(kA).State, types::SwStateInstalled);
  // Even an instance that is not to be activated gets a domain config, and this is what a later
  // removal must take down.
  EXPECT_FALSE(ReadRecord<types::DomainConfig>(ConfigFilename(kVmrunnerConfigDir, kA)).Activate);
}

TEST_F(StoreTest, ConfigsAreComparedDeeply) {
  struct Case {
    const char* name;
    void (*change)(types::AppInstanceConfig&);
    bool changed;
  };
  const Case cases[] = {
      {"identical", [](types::AppInstanceConfig&) {}, false},
      {"absent list vs empty list", [](types::AppInstanceConfig& c) { c.UnderlayNetworkList.emplace(); }, true},
      {"nested list element", [](types::AppInstanceConfig& c) { (*c.StorageConfigList)[0].Devtype = "virtio"; },
       true},
      {"fixed resources", [](types::AppInstanceConfig& c) { c.FixedResources.IRQs = std::vector<int64_t>{5}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent = std::make_unique<Agent>();
    types::AppInstanceConfig config = MakeConfig({.uuid = kA, .images = {kImageX}});
    Create(config);
    ClearLog();
    c.change(config);
    Create(config);
    EXPECT_EQ(Logged("AI config changed for " + kA), c.changed);
    EXPECT_EQ(Logged("doUpdate for " + kA), c.changed);
  }
}

// No config has been accepted yet, so neither map exists. removeConfig must get through its checks
// without dereferencing them.
TEST_F(StoreTest, RemovingAnUnknownConfigIsOnlyReported) {
  Delete(kA);
  EXPECT_TRUE(Logged("AI config missing for remove for " + kA));
}

TEST_F(StoreTest, TheAcceptedVersionIsPublished) {
  Create(MakeConfig({.uuid = kA, .version = "1", .images = {kImageX}}));
  // Only the version differs. That is enough for a change, and as the status already exists, the
  // version is updated in it instead of a first status being built.
  Create(MakeConfig({.uuid = kA, .version = "2", .images = {kImageX}}));
  EXPECT_EQ(Status(kA).UUIDandVersion.Version, "2");
  EXPECT_EQ(PublishedStatus(kA).UUIDandVersion.Version, "2");
  // The next status written from the store still carries the new version.
  FetcherSays(Safename(kImageX), types::SwStateDownloading);
  // Checking the new State first proves that the file was written again, so the version below
  // comes from the stored status and not from the earlier write.
  EXPECT_EQ(PublishedStatus(kA).State, types::SwStateDownloading);
  EXPECT_EQ(PublishedStatus(kA).UUIDandVersion.Version, "2");
}

// The index entry for kImageX names A and B, with B there once although it lists the image twice;
// C is under kImageY.
TEST_F(StoreTest, ASafenameChangeEvaluatesOnlyTheInstancesUsingIt) {
  Create(MakeConfig({.uuid = kA, .images = {kImageX}}));
  Create(MakeConfig({.uuid = kB, .images = {kImageX, kImageX}}));
  Create(MakeConfig({.uuid = kC, .images = {kImageY}}));
  // Creating the instances evaluated them too, and those lines would spoil the counts below.
  ClearLog();
  FetcherSays(Safename(kImageX), types::SwStateDownloading);
  EXPECT_EQ(CountLogged("found AIC for UUID " + kA), 1u);
  EXPECT_EQ(CountLogged("found AIC for UUID " + kB), 1u);
  EXPECT_EQ(CountLogged("doUpdate for " + kB), 1u);  // two entries, one evaluation
  // C is not even looked at, which shows that the walk goes through the index and not over all
  // configs.
  EXPECT_FALSE(Logged("found AIC for UUID " + kC));
  EXPECT_FALSE(Logged("doUpdate for " + kC));
}

// A and B no longer have a config here, so they can be reached only through the status half of the
// index.
TEST_F(StoreTest, ADeletedImageStatusDrivesOnlyTheRemovalsConcerned) {
  // The EID is what holds the removals open: without one, Delete would finish and leave no status
  // to walk over.
  Install({.uuid = kA, .images = {kImageX}, .iids = {1}});
  Install({.uuid = kB, .images = {kImageX}, .iids = {1}});
  Install({.uuid = kC, .images = {kImageY}, .iids = {1}});
  Delete(kA);
  Delete(kB);  // both wait for keymint to free their EIDs
  ClearLog();
  // Both waiting removals are tried again, but keymint still holds their EIDs, so neither can
  // finish here.
  ImgcheckGone(Safename(kImageX));
  EXPECT_EQ(CountLogged("found AIS for UUID " + kA), 1u);
  EXPECT_EQ(CountLogged("found AIS for UUID " + kB), 1u);
  EXPECT_EQ(CountLogged("doRemove for " + kA), 1u);
  EXPECT_FALSE(Logged("found AIS for UUID " + kC));
  // With its EID freed, A completes by itself while B goes on waiting.
  KeymintGone(kA, 1);
  EXPECT_EQ(agent->store.LookupStatus(kA), nullptr);
  EXPECT_FALSE(Exists(StatusFilename(kA)));
}

// Pins down what the shared entries of a working copy mean when doUpdate returns false: entry
// edits stay in memory, the record's own fields are dropped and the file is left alone.
TEST_F(StoreTest, EntryChangesOfAStepThatReportsNoChangeAreKept) {
  // Installed up to the EID; the EID's arrival completes the install, but the activation that
  // follows waits for the network and reports no change.
  Create(MakeConfig({.uuid = kA, .iids = {1}, .activate = true}));
  // Taken before the EID arrives, to compare with after the step whose result is dropped.
  const auto stateBefore = Status(kA).State;
  KeymintSays(kA, 1, "fd00::9");
  // Makes sure the step really ended in the waiting activation; otherwise the checks below would
  // test another path.
  ASSERT_TRUE(Logged("Waiting for AppNetworkStatus for " + kA));
  // The whole EID entry was replaced in the stored status ...
  EXPECT_EQ((*Status(kA).EIDList)[0]->EID.String(), "fd00::9");
  // The entry started out empty with IID 0, so 1 shows that the new value was written through the
  // shared pointer.
  EXPECT_EQ((*Status(kA).EIDList)[0]->IID, 1u);
  // ... while the record's own State was dropped and nothing was written.
  EXPECT_EQ(Status(kA).State, stateBefore);
  // The file still has the empty entry, so at this point memory is ahead of disk.
  EXPECT_FALSE((*PublishedStatus(kA).EIDList)[0]->EID.present());
}

// removeAIStatusUUID is also reached when a sibling's status disappears. While the config is held,
// it must turn into an evaluation and never get as far as doRemove.
TEST_F(StoreTest, ASiblingDeletionNeverTakesAConfiguredInstanceApart) {
  Install({.uuid = kA, .images = {kImageX}});
  ASSERT_EQ(PublishedStatus(kA).State, types::SwStateInstalled);
  ClearLog();
  ImgcheckGone(Safename(kImageX));
  // Both siblings forget the image, so the evaluation finds neither a check nor a fetch to rely
  // on.
  FetcherGone(Safename(kImageX));
  EXPECT_TRUE(Logged("removeAIStatusUUID for " + kA + ": config still held, evaluating it again"));
  EXPECT_FALSE(Logged("doRemove for"));
  // The instance waits for its image again, keeping its references and its files.
  ASSERT_NE(agent->store.LookupStatus(kA), nullptr);
  // The instance falls back to waiting, and this step back is published too.
  EXPECT_EQ(PublishedStatus(kA).State, types::SwStateInitial);
  // The flags must survive, since the sibling configs they stand for are still in place; only
  // doUninstall gives them back.
  EXPECT_TRUE((*Status(kA).StorageStatusList)[0]->HasFetcherRef);
  EXPECT_TRUE((*Status(kA).StorageStatusList)[0]->HasImgcheckRef);
  EXPECT_TRUE(Exists(ConfigFilename(kFetcherConfigDir, Safename(kImageX))));
  // And it comes back when the siblings report again.
  FetcherSays(Safename(kImageX), types::SwStateDownloaded);
  // The fetch and the check are reported in the same order as the first time, and this alone
  // brings the instance back without a new config.
  ImgcheckSays(Safename(kImageX), kImageX.sha, types::SwStateVerified);
  EXPECT_EQ(PublishedStatus(kA).State, types::SwStateInstalled);
}

}  // namespace
}  // namespace appsteward::testing
