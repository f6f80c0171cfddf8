// Restart recovery: an agent started over the files of an earlier run takes each instance's
// status into its store when it first meets it, and its clients take back the config records
// they wrote, so the instance is managed, changed or taken apart as if there had been no restart.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "appsteward/confighandlers.h"
#include "appsteward/fixeddirs.h"
#include "appsteward/testing/agenttest.h"
#include "types/recordfile.h"
#include "types/types.h"

namespace appsteward::testing {
namespace {

const InstanceParams kRunning{.uuid = kA, .images = {kImageX}, .iids = {1}, .activate = true, .underlays = 1};

class RecoveryTest : public AgentTest {
 protected:
  // A new agent over the files the old one left, with the siblings' records as their watchers'
  // first scan reports them.
  void Restart(bool running) {
    agent = std::make_unique<Agent>();
    agent->ReadBackConfigs();
    FetcherSays(Safename(kImageX), types::SwStateDownloaded);
    ImgcheckSays(Safename(kImageX), kImageX.sha, types::SwStateVerified);
    if (Exists(ConfigFilename(kKeymintConfigDir, types::EidKey(U(kA), 1)))) KeymintSays(kA, 1);
    if (running) {
      NetweaverSays(kA, 1, 1);
      VmrunnerSays(kA, true);
    }
    ClearLog();
  }
  // What the siblings do when their configs go: their statuses follow.
  void SiblingsTakeDown() {
    if (!Exists(ConfigFilename(kVmrunnerConfigDir, kA))) VmrunnerGone(kA);
    if (!Exists(ConfigFilename(kNetweaverConfigDir, kA))) NetweaverGone(kA);
    if (!Exists(ConfigFilename(kKeymintConfigDir, types::EidKey(U(kA), 1)))) KeymintGone(kA, 1);
  }
  void ExpectNothingLeft() {
    EXPECT_FALSE(Exists(StatusFilename(kA)));
    for (const char* dir :
         {kFetcherConfigDir, kImgcheckConfigDir, kKeymintConfigDir, kNetweaverConfigDir, kVmrunnerConfigDir}) {
      EXPECT_EQ(ListDir(dir), std::vector<std::string>{}) << dir;
    }
  }
  void ConfigFileSays(const types::AppInstanceConfig& config) {
    types::AppInstanceConfig c = config;
    types::AppInstanceStatus fromFile = PublishedStatus(config.Key());
    handleModify(*agent, StatusFilename(config.Key()), c, fromFile);
  }
  // The config watcher's first scan after the restart: the dispatch takes the status that the
  // start-up count decoded instead of reading the file.
  void ConfigFileSaysAtStart(const types::AppInstanceConfig& config) {
    types::AppInstanceConfig c = config;
    types::AppInstanceStatus held;
    ASSERT_TRUE(agent->TakeEarlierStatus(StatusFilename(config.Key()), held));
    handleModify(*agent, StatusFilename(config.Key()), c, held);
    agent->ForgetHeldStatusText();
  }
  void ConfigFileGone(const std::string& uuid) {
    types::AppInstanceStatus fromFile = PublishedStatus(uuid);
    handleDelete(*agent, StatusFilename(uuid), fromFile);
  }
};

TEST_F(RecoveryTest, SameVersionKeepsTheInstanceManagedAndItsDeletionTakesItApart) {
  Install(kRunning);
  ASSERT_TRUE(PublishedStatus(kA).Activated);
  Restart(true);

  ConfigFileSays(MakeConfig(kRunning));
  EXPECT_TRUE(Logged("Same version 1 for " + StatusFilename(kA)));
  ASSERT_NE(agent->store.LookupConfig(kA), nullptr);
  EXPECT_TRUE(Status(kA).Activated);
  // Nothing is asked a second time: every config was read back and is unchanged.
  EXPECT_FALSE(Logged("fetcher config add"));
  EXPECT_FALSE(Logged("EID config add"));
  EXPECT_FALSE(Logged("appNetwork config add"));
  EXPECT_FALSE(Logged("Domain config add"));
  EXPECT_EQ(ReadRecord<types::FetcherConfig>(ConfigFilename(kFetcherConfigDir, Safename(kImageX))).RefCount, 1u);

  ConfigFileGone(kA);
  EXPECT_TRUE(Logged("removeConfig done for " + kA));
  SiblingsTakeDown();  // the domain stops ...
  SiblingsTakeDown();  // ... then the network goes, then the EID
  ExpectNothingLeft();
  EXPECT_EQ(agent->store.LookupStatus(kA), nullptr);
}

TEST_F(RecoveryTest, ANewVersionAppliesToTheAdoptedStatusWithItsReferences) {
  Install(kRunning);
  Restart(true);

  InstanceParams v2 = kRunning;
  v2.version = "2";
  v2.activate = false;  // the new version stops the domain
  ConfigFileSays(MakeConfig(v2));
  const types::AppInstanceStatus& s = Status(kA);
  EXPECT_EQ(s.UUIDandVersion.Version, "2");
  EXPECT_TRUE((*s.StorageStatusList)[0]->HasFetcherRef);
  EXPECT_TRUE((*s.StorageStatusList)[0]->HasImgcheckRef);
  EXPECT_TRUE((*s.EIDList)[0]->EID.present());
  EXPECT_FALSE(Logged("fetcher config add"));
  EXPECT_FALSE(Logged("imgcheck config add"));
  EXPECT_FALSE(Exists(ConfigFilename(kVmrunnerConfigDir, kA)));  // Activate cleared: the domain goes
  SiblingsTakeDown();
  EXPECT_FALSE(Status(kA).Activated);
  EXPECT_EQ(PublishedStatus(kA).UUIDandVersion.Version, "2");
  EXPECT_TRUE((*PublishedStatus(kA).StorageStatusList)[0]->HasFetcherRef);

  // Its later deletion still gives back the references the first run took.
  Delete(kA);
  SiblingsTakeDown();
  ExpectNothingLeft();
}

TEST_F(RecoveryTest, AConfigDeletedWhileDownIsTakenApartAtStart) {
  Install(kRunning);
  Restart(true);
  ConfigFileGone(kA);  // the watcher's deletion pass
  EXPECT_TRUE(Logged("AI config missing for remove for " + kA));
  EXPECT_FALSE(Exists(ConfigFilename(kVmrunnerConfigDir, kA)));
  SiblingsTakeDown();
  SiblingsTakeDown();
  ExpectNothingLeft();
}

// A crash after a sibling config was written and before the status recording it was.
TEST_F(RecoveryTest, AReferenceWrittenJustBeforeACrashIsNotAskedForAgain) {
  const InstanceParams shared{.uuid = kA, .images = {kImageX}};
  Create(MakeConfig(shared));
  FetcherSays(Safename(kImageX), types::SwStateDownloaded);  // imgcheck config written as well
  types::AppInstanceStatus lost = PublishedStatus(kA);
  ASSERT_TRUE((*lost.StorageStatusList)[0]->HasImgcheckRef);
  (*lost.StorageStatusList)[0]->HasFetcherRef = false;  // the status as it was before both writes
  (*lost.StorageStatusList)[0]->HasImgcheckRef = false;
  writeAppInstanceStatus(lost, StatusFilename(kA));

  agent = std::make_unique<Agent>();
  agent->ReadBackConfigs();
  FetcherSays(Safename(kImageX), types::SwStateDownloaded);
  ClearLog();
  ConfigFileSays(MakeConfig(shared));
  EXPECT_TRUE(Logged("reference of an earlier run taken over for " + Safename(kImageX)));
  EXPECT_EQ(ReadRecord<types::FetcherConfig>(ConfigFilename(kFetcherConfigDir, Safename(kImageX))).RefCount, 1u);
  EXPECT_EQ(ReadRecord<types::VerifyImageConfig>(ConfigFilename(kImgcheckConfigDir, Safename(kImageX))).RefCount, 1u);
  EXPECT_TRUE((*PublishedStatus(kA).StorageStatusList)[0]->HasFetcherRef);
  // A second instance on the same image is a new reference as usual.
  Create(MakeConfig({.uuid = kB, .images = {kImageX}}));
  EXPECT_EQ(ReadRecord<types::FetcherConfig>(ConfigFilename(kFetcherConfigDir, Safename(kImageX))).RefCount, 2u);
  // One release keeps the image, the last one removes it.
  Delete(kA);
  EXPECT_TRUE(Exists(ConfigFilename(kFetcherConfigDir, Safename(kImageX))));
  Delete(kB);
  EXPECT_FALSE(Exists(ConfigFilename(kFetcherConfigDir, Safename(kImageX))));
  EXPECT_FALSE(Exists(ConfigFilename(kImgcheckConfigDir, Safename(kImageX))));
}

// The start-up count's decoded status is handed on once, and only while its file is the one read.
TEST_F(RecoveryTest, AStatusDecodedAtStartIsTakenOnceAndOnlyFromTheSameFile) {
  Create(MakeConfig({.uuid = kA, .images = {kImageX}}));
  Create(MakeConfig({.uuid = kB, .images = {kImageX}}));
  const types::AppInstanceStatus published = PublishedStatus(kA);
  agent = std::make_unique<Agent>();
  agent->ReadBackConfigs();
  writeAppInstanceStatus(PublishedStatus(kB), StatusFilename(kB));  // replaced since it was read

  types::AppInstanceStatus taken;
  EXPECT_TRUE(agent->TakeEarlierStatus(StatusFilename(kA), taken));
  EXPECT_TRUE(taken == published);
  EXPECT_FALSE(agent->TakeEarlierStatus(StatusFilename(kA), taken));  // once
  EXPECT_FALSE(agent->TakeEarlierStatus(StatusFilename(kB), taken));  // another file now
}

// The step of a running instance taken over at start ends where its status file already is (the
// install pass sets the image's location, the domain's disk sets it back): the file is left as it
// is, and the log says the same. A step that changes the status writes it.
TEST_F(RecoveryTest, AnAdoptedStatusIsWrittenAgainOnlyWhenItsStepChangesIt) {
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  PlaceVerified(kImageX.sha);
  types::DiskStatus disk;
  disk.ImageSha256 = kImageX.sha;
  disk.ActiveFileLocation = "/persist/img/x.qcow2";
  Install(kRunning);
  VmrunnerSays(kA, true, {disk});
  const types::AppInstanceStatus before = PublishedStatus(kA);
  ASSERT_EQ((*before.StorageStatusList)[0]->ActiveFileLocation, disk.ActiveFileLocation);

  Restart(true);
  VmrunnerSays(kA, true, {disk});
  const ino_t unchanged = inode(StatusFilename(kA));
  ConfigFileSaysAtStart(MakeConfig(kRunning));
  EXPECT_TRUE(Logged("updateAIStatusUUID status change for " + kA));
  EXPECT_EQ(inode(StatusFilename(kA)), unchanged);
  EXPECT_TRUE(PublishedStatus(kA) == before);

  Restart(true);
  VmrunnerSays(kA, false, {}, "domain failed");
  const ino_t stale = inode(StatusFilename(kA));
  ConfigFileSaysAtStart(MakeConfig(kRunning));
  EXPECT_NE(inode(StatusFilename(kA)), stale);
  EXPECT_EQ(PublishedStatus(kA).Error, "domain failed");
}

// A crash after a release removed a config and before the status recording it was.
TEST_F(RecoveryTest, AReferenceWhoseConfigIsGoneIsClearedAndAskedAgain) {
  const InstanceParams params{.uuid = kA, .images = {kImageX}};
  Create(MakeConfig(params));
  ASSERT_TRUE((*PublishedStatus(kA).StorageStatusList)[0]->HasFetcherRef);
  ASSERT_EQ(::unlink(ConfigFilename(kFetcherConfigDir, Safename(kImageX)).c_str()), 0);

  agent = std::make_unique<Agent>();
  agent->ReadBackConfigs();
  ClearLog();
  ConfigFileSays(MakeConfig(params));
  EXPECT_TRUE(Logged("no fetcher config held for " + Safename(kImageX) + "; reference cleared"));
  EXPECT_TRUE(Logged("fetcher config add for " + Safename(kImageX)));
  EXPECT_TRUE(Exists(ConfigFilename(kFetcherConfigDir, Safename(kImageX))));
}

// After a restart the inputs are served in any order: an instance deleted while the agent was
// down may be taken apart before the store has met another instance that shares its image.
// What that one's status file records still holds the image.
TEST_F(RecoveryTest, AReleaseBeforeTheOtherHolderIsMetKeepsTheSharedImage) {
  const InstanceParams a{.uuid = kA, .images = {kImageX}};
  const InstanceParams b{.uuid = kB, .images = {kImageX}};
  Create(MakeConfig(a));
  Create(MakeConfig(b));
  FetcherSays(Safename(kImageX), types::SwStateDownloaded);
  ImgcheckSays(Safename(kImageX), kImageX.sha, types::SwStateVerified);
  ASSERT_TRUE((*PublishedStatus(kA).StorageStatusList)[0]->HasImgcheckRef);
  ASSERT_TRUE((*PublishedStatus(kB).StorageStatusList)[0]->HasImgcheckRef);

  agent = std::make_unique<Agent>();
  agent->ReadBackConfigs();
  ImgcheckSays(Safename(kImageX), kImageX.sha, types::SwStateVerified);
  ConfigFileGone(kB);  // served before kA's config
  EXPECT_TRUE(Exists(ConfigFilename(kImgcheckConfigDir, Safename(kImageX))));
  EXPECT_TRUE(Exists(ConfigFilename(kFetcherConfigDir, Safename(kImageX))));
  ConfigFileSays(MakeConfig(a));
  agent->ReleaseUnclaimed();
  EXPECT_TRUE(Exists(ConfigFilename(kImgcheckConfigDir, Safename(kImageX))));
  EXPECT_TRUE(Exists(ConfigFilename(kFetcherConfigDir, Safename(kImageX))));
  Delete(kA);
  EXPECT_FALSE(Exists(ConfigFilename(kImgcheckConfigDir, Safename(kImageX))));
  EXPECT_FALSE(Exists(ConfigFilename(kFetcherConfigDir, Safename(kImageX))));
}

// The same crash, and then the instance's config deleted while the agent was down: its status
// records nothing, so no instance claims what was written. Once the start-up replay is over,
// those records are released.
TEST_F(RecoveryTest, RecordsThatNoInstanceClaimsAreReleasedAfterTheReplay) {
  const InstanceParams lost{.uuid = kA, .images = {kImageX}, .iids = {1}};
  Create(MakeConfig(lost));
  FetcherSays(Safename(kImageX), types::SwStateDownloaded);
  ImgcheckSays(Safename(kImageX), kImageX.sha, types::SwStateVerified);
  ASSERT_TRUE(Exists(ConfigFilename(kKeymintConfigDir, types::EidKey(U(kA), 1))));
  // The status as it was before those writes.
  types::AppInstanceStatus before = PublishedStatus(kA);
  (*before.StorageStatusList)[0]->HasFetcherRef = false;
  (*before.StorageStatusList)[0]->HasImgcheckRef = false;
  writeAppInstanceStatus(before, StatusFilename(kA));
  // A domain config of an instance that has neither config nor status any more.
  types::DomainConfig dc;
  dc.UUIDandVersion.UUID = U(kB);
  ASSERT_TRUE(types::WriteFileAtomic(ConfigFilename(kVmrunnerConfigDir, kB), dc.EncodeJson(), "test").ok());

  agent = std::make_unique<Agent>();
  agent->ReadBackConfigs();
  ConfigFileGone(kA);  // the deletion pass: the removal finds nothing recorded to give back
  EXPECT_TRUE(Exists(ConfigFilename(kFetcherConfigDir, Safename(kImageX))));
  agent->ReleaseUnclaimed();
  EXPECT_TRUE(Logged("ReleaseUnclaimed: no holder for fetcher config " + Safename(kImageX)));
  EXPECT_TRUE(Logged("ReleaseUnclaimed: no holder for imgcheck config of " + kImageX.sha));
  EXPECT_TRUE(Logged("ReleaseOrphans: no instance for Domain config " + kB));
  ExpectNothingLeft();
}

// A power cut empties the run directories, so no status of the earlier run is left; the config of
// an instance deleted just before the cut is gone too, but its domain config is not, and vmrunner
// starts what its config directory holds at boot: before appsteward removes the config, or just
// after it (vmrunner read it first), or not at all. The images stay until the domain is gone, or,
// without a domain, until vmrunner's restarted marker says it has dealt with the removal.
class OrphanDomainTest : public RecoveryTest {
 protected:
  void Run(bool runsAtRelease, bool startsAfterRelease) {
    Install(kRunning);
    ASSERT_EQ(::unlink(StatusFilename(kA).c_str()), 0);
    agent = std::make_unique<Agent>();
    agent->ReadBackConfigs();
    FetcherSays(Safename(kImageX), types::SwStateDownloaded);
    ImgcheckSays(Safename(kImageX), kImageX.sha, types::SwStateVerified);
    types::DiskStatus disk;
    disk.ImageSha256 = kImageX.sha;
    if (runsAtRelease) VmrunnerSays(kA, true, {disk});

    agent->ReleaseUnclaimed();
    EXPECT_TRUE(Logged("ReleaseOrphans: no instance for Domain config " + kA));
    EXPECT_FALSE(Exists(ConfigFilename(kVmrunnerConfigDir, kA)));
    const std::string check = ConfigFilename(kImgcheckConfigDir, Safename(kImageX));
    EXPECT_TRUE(Exists(check)) << "released before vmrunner dealt with the removal";
    if (startsAfterRelease) VmrunnerSays(kA, true, {disk});
    agent->VmrunnerRestarted();
    if (runsAtRelease || startsAfterRelease) {
      EXPECT_TRUE(Exists(check)) << "released while the domain runs";
      VmrunnerGone(kA);
    }
    EXPECT_FALSE(Exists(check));
    SiblingsTakeDown();
    ExpectNothingLeft();
  }
};

TEST_F(OrphanDomainTest, RunningAtTheReleaseKeepsItsImagesUntilItIsGone) { Run(true, false); }
TEST_F(OrphanDomainTest, StartedAfterTheReleaseKeepsItsImagesUntilItIsGone) { Run(false, true); }
TEST_F(OrphanDomainTest, NeverStartedGivesItsImagesBackOnceVmrunnerRestarted) { Run(false, false); }

// What a live instance holds stays, and so does what a status that could not be taken in yet
// records (its config does not decode): only the reference nobody holds goes.
TEST_F(RecoveryTest, ReleasingAfterTheReplayKeepsWhatIsHeld) {
  const Image imageY{"https://images/y.qcow2", "bbbb", ""};
  const InstanceParams held{.uuid = kA, .images = {kImageX}};
  const InstanceParams unread{.uuid = kB, .images = {imageY}};
  Create(MakeConfig(held));
  Create(MakeConfig(unread));
  // An add for kA's image written just before a crash: one reference more than the statuses hold.
  const std::string fetcherConfig = ConfigFilename(kFetcherConfigDir, Safename(kImageX));
  types::FetcherConfig fc = ReadRecord<types::FetcherConfig>(fetcherConfig);
  fc.RefCount = 2;
  ASSERT_TRUE(types::WriteFileAtomic(fetcherConfig, fc.EncodeJson(), "test").ok());

  agent = std::make_unique<Agent>();
  agent->ReadBackConfigs();
  ConfigFileSays(MakeConfig(held));  // kB's config is not served
  agent->ReleaseUnclaimed();
  EXPECT_FALSE(Logged("ReleaseUnclaimed: no holder"));
  EXPECT_TRUE(Exists(fetcherConfig));
  EXPECT_TRUE(Exists(ConfigFilename(kFetcherConfigDir, Safename(imageY))));
  // The one reference kA holds is the last: its release removes the config.
  Delete(kA);
  EXPECT_FALSE(Exists(fetcherConfig));
}

TEST_F(RecoveryTest, RecordsThatCannotBeReadBackAreLeftAlone) {
  const std::string bad = ConfigFilename(kFetcherConfigDir, "bad");
  const std::string misnamed = ConfigFilename(kVmrunnerConfigDir, kB);
  ASSERT_TRUE(types::WriteFileAtomic(bad, "{not json", "test").ok());
  types::DomainConfig dc;
  dc.UUIDandVersion.UUID = U(kA);
  ASSERT_TRUE(types::WriteFileAtomic(misnamed, dc.EncodeJson(), "test").ok());
  agent->ReadBackConfigs();
  EXPECT_TRUE(Logged("Read back of " + bad + " failed"));
  EXPECT_TRUE(Logged("Read back of " + misnamed + " failed: the record is for " + kA));
  EXPECT_FALSE(agent->fetcher.AdoptReference("bad"));  // no config is held for it
  EXPECT_FALSE(agent->domain.HoldsDomainConfig(kA));
  EXPECT_FALSE(agent->domain.HoldsDomainConfig(kB));
  EXPECT_TRUE(Exists(bad));
}

// An earlier status that cannot be read back (torn by a writer that died, not decodable, not a
// file) may record any image: no image record is released in that run, neither by a release
// served during the replay nor after it, while what can be told apart still goes (the domain
// config of an instance taken apart, that of an instance gone entirely).
TEST_F(RecoveryTest, AnEarlierStatusThatCannotBeReadKeepsEveryImageRecord) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& path, const std::string& text);
  };
  const Case cases[] = {
      {"not JSON", [](const std::string& path, const std::string&) { std::ofstream(path) << "{not json"; }},
      {"of the wrong shape",
       [](const std::string& path, const std::string&) { std::ofstream(path) << R"({"StorageStatusList":7})"; }},
      {"half written", [](const std::string& path,
                          const std::string& text) { std::ofstream(path) << text.substr(0, text.size() / 2); }},
      {"empty", [](const std::string& path, const std::string&) { std::ofstream(path, std::ios::trunc).flush(); }},
      {"a directory",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       }},
      {"too large to read",
       [](const std::string& path, const std::string& text) {
         std::ofstream(path) << text << std::string(types::kMaxRecordFileSize, ' ');
       }},
  };
  const Image imageY{"https://images/y.qcow2", "bbbb", ""};
  const Image imageZ{"https://images/z.qcow2", "cccc", ""};
  const std::string kC = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // kA holds X and Z; kB holds X and Y; a domain config is left of kC, which has gone entirely.
    Create(MakeConfig({.uuid = kA, .images = {kImageX, imageZ}}));
    Create(MakeConfig({.uuid = kB, .images = {kImageX, imageY}}));
    for (const Image& image : {kImageX, imageY, imageZ}) {
      PlaceVerified(image.sha);
      FetcherSays(Safename(image), types::SwStateDownloaded);
      ImgcheckSays(Safename(image), image.sha, types::SwStateVerified);
    }
    ASSERT_EQ(PublishedStatus(kA).State, types::SwStateInstalled);
    ASSERT_EQ(PublishedStatus(kB).State, types::SwStateInstalled);
    types::DomainConfig orphan;
    orphan.UUIDandVersion.UUID = U(kC);
    ASSERT_TRUE(types::WriteFileAtomic(ConfigFilename(kVmrunnerConfigDir, kC), orphan.EncodeJson(), "test").ok());
    std::map<std::string, std::string> imageRecords;
    for (const char* dir : {kFetcherConfigDir, kImgcheckConfigDir}) {
      for (const std::string& name : ListDir(dir)) imageRecords[std::string(dir) + "/" + name] = "";
    }
    ASSERT_EQ(imageRecords.size(), 6u);
    for (auto& [path, text] : imageRecords) text = ReadFile(path);
    c.spoil(StatusFilename(kA), ReadFile(StatusFilename(kA)));

    agent = std::make_unique<Agent>();
    agent->ReadBackConfigs();
    for (const Image& image : {kImageX, imageY, imageZ}) {
      FetcherSays(Safename(image), types::SwStateDownloaded);
      ImgcheckSays(Safename(image), image.sha, types::SwStateVerified);
    }
    ConfigFileGone(kB);  // deleted while the agent was down: the deletion pass takes kB apart
    agent->ReleaseUnclaimed();

    EXPECT_TRUE(Logged("Read back of " + StatusFilename(kA) + " failed; every image record is kept"));
    EXPECT_TRUE(Logged("removeAIStatusUUID remove done for " + kB));
    EXPECT_FALSE(Logged("ReleaseUnclaimed: no holder"));
    // Kept, as they were: every image record, and kA's domain config (its status file is there).
    for (const auto& [path, text] : imageRecords) {
      EXPECT_TRUE(Exists(path)) << path;
      EXPECT_EQ(ReadFile(path), text) << path;
    }
    EXPECT_TRUE(Exists(ConfigFilename(kVmrunnerConfigDir, kA)));
    // Released: kB's status and domain config, and kC's domain config.
    EXPECT_FALSE(Exists(StatusFilename(kB)));
    EXPECT_FALSE(Exists(ConfigFilename(kVmrunnerConfigDir, kB)));
    EXPECT_FALSE(Exists(ConfigFilename(kVmrunnerConfigDir, kC)));
  }
}

}  // namespace
}  // namespace appsteward::testing
