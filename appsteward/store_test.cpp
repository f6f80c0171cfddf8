// The instance store: first statuses, deep config comparison, versions, the safe-name walks
// through their indexes, the shared list entries of a working copy, and sibling deletions.
#include "appsteward/store.h"

#include <map>

#include "appsteward/fixeddirs.h"
#include "appsteward/testing/agenttest.h"
#include "types/types.h"

namespace appsteward::testing {
namespace {

// Differs from kA and kB in the last digit of the first group, so a log search for one instance's
// full UUID cannot match a line about another.
const std::string kC = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";

// Adds a snapshot of the published files to the shared fixture. The tests act through Create,
// Delete and the sibling answers. The answers run the agent's evaluation before they return, so
// expectations follow directly and nothing has to wait.
class StoreTest : public AgentTest {
 protected:
  // Every record file appsteward has published: its status files and the siblings' configs.
  std::map<std::string, std::string> PublishedRecords() {
    // Keyed by full path, so two snapshots compare equal only when the same files exist with the
    // same bytes; a file too many fails as surely as a missing one.
    std::map<std::string, std::string> records;
    for (const char* dir : {kStatusDir, kFetcherConfigDir, kImgcheckConfigDir, kKeymintConfigDir, kNetweaverConfigDir,
                            kVmrunnerConfigDir}) {
      // A directory that does not exist lists as empty, so it adds nothing here and is not an
      // error.
      for (const std::string& name : ListDir(dir)) {
        records[std::string(dir) + "/" + name] = ReadFile(std::string(dir) + "/" + name);
      }
    }
    return records;
  }
};

TEST_F(StoreTest, NewConfigGetsAFirstStatusWithEmptyLists) {
  // MakeConfig sets up an image list even for no images, so the first reset below is what makes it
  // absent. The overlay list is already absent when there are no IIDs; its reset only spells the
  // case out.
  types::AppInstanceConfig config = MakeConfig({.uuid = kA});
  config.StorageConfigList.reset();  // absent lists in the config ...
  config.OverlayNetworkList.reset();
  Create(config);

  // One search text with line breaks in it demands the three lines directly after one another and
  // in this order. Both maps are created by the first config a new Agent gets.
  EXPECT_TRUE(Logged("create AIC map\ncreate AIS map\nAI config add for " + kA + "\n"));
  // The raw text is searched because the point is how the lists are written: as [] and not as
  // null.
  std::string published = ReadFile(StatusFilename(kA));
  // ... still give present, empty lists in the status.
  EXPECT_NE(published.find("\"StorageStatusList\":[],\"EIDList\":[]"), std::string::npos) << published;
  // Nothing to fetch, check or allocate: installed at once, with an inactive domain config.
  EXPECT_EQ(PublishedStatus(kA).State, types::SwStateInstalled);
  // The domain config is written even though the instance is not to run; Activate is false because
  // InstanceParams leaves activate off.
  EXPECT_FALSE(ReadRecord<types::DomainConfig>(ConfigFilename(kVmrunnerConfigDir, kA)).Activate);
}

TEST_F(StoreTest, ConfigsAreComparedDeeply) {
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas below convert to it only as long as they capture
    // nothing.
    void (*change)(types::AppInstanceConfig&);
    bool changed;
  };
  // Each change edits a config equal to the one already stored. MakeConfig leaves the underlay
  // list absent for zero underlays, so emplace() turns absent into empty, and that alone must
  // count as a change. The nested case needs the one image given below, since it indexes entry 0.
  const Case cases[] = {
      {"identical", [](types::AppInstanceConfig&) {}, false},
      {"absent list vs empty list", [](types::AppInstanceConfig& c) { c.UnderlayNetworkList.emplace(); }, true},
      {"nested list element", [](types::AppInstanceConfig& c) { (*c.StorageConfigList)[0].Devtype = "virtio"; }, true},
      {"fixed resources", [](types::AppInstanceConfig& c) { c.FixedResources.IRQs = std::vector<int64_t>{5}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use kA, so each needs a new Agent for its first Create to be an add and not a
    // change. SetUp does not run again between cases.
    agent = std::make_unique<Agent>();
    types::AppInstanceConfig config = MakeConfig({.uuid = kA, .images = {kImageX}});
    Create(config);
    // Drops the lines of the first Create, which could otherwise satisfy or spoil the checks on
    // the second.
    ClearLog();
    c.change(config);
    Create(config);
    // Both lines are tied to the same flag: a changed config is reported and evaluated, while an
    // identical one must cause neither.
    EXPECT_EQ(Logged("AI config changed for " + kA), c.changed);
    EXPECT_EQ(Logged("doUpdate for " + kA), c.changed);
  }
}

TEST_F(StoreTest, RemovingAnUnknownConfigIsOnlyReported) {
  // Nothing was created in this test, so the store has no config for kA; the call has to log that
  // and return.
  Delete(kA);
  EXPECT_TRUE(Logged("AI config missing for remove for " + kA));
}

TEST_F(StoreTest, TheAcceptedVersionIsPublished) {
  Create(MakeConfig({.uuid = kA, .version = "1", .images = {kImageX}}));
  // Only the version differs from the first config; the image and therefore its safe name stay the
  // same.
  Create(MakeConfig({.uuid = kA, .version = "2", .images = {kImageX}}));
  // The stored status and the file are checked separately. If only the file had version 2, the
  // next write from the store would bring version 1 back.
  EXPECT_EQ(Status(kA).UUIDandVersion.Version, "2");
  EXPECT_EQ(PublishedStatus(kA).UUIDandVersion.Version, "2");
  // The next status written from the store still carries the new version.
  FetcherSays(Safename(kImageX), types::SwStateDownloading);
  EXPECT_EQ(PublishedStatus(kA).State, types::SwStateDownloading);
  EXPECT_EQ(PublishedStatus(kA).UUIDandVersion.Version, "2");
}

TEST_F(StoreTest, ASafenameChangeEvaluatesOnlyTheInstancesUsingIt) {
  Create(MakeConfig({.uuid = kA, .images = {kImageX}}));
  // kB names the same image twice, so one safe name leads to it through two entries. kC uses
  // another image and shows that the walk does not reach everyone.
  Create(MakeConfig({.uuid = kB, .images = {kImageX, kImageX}}));
  Create(MakeConfig({.uuid = kC, .images = {kImageY}}));
  // From here on the log holds only what the single fetcher answer causes.
  ClearLog();
  FetcherSays(Safename(kImageX), types::SwStateDownloading);
  EXPECT_EQ(CountLogged("found AIC for UUID " + kA), 1u);
  EXPECT_EQ(CountLogged("found AIC for UUID " + kB), 1u);
  EXPECT_EQ(CountLogged("doUpdate for " + kB), 1u);  // two entries, one evaluation
  EXPECT_FALSE(Logged("found AIC for UUID " + kC));
  EXPECT_FALSE(Logged("doUpdate for " + kC));
}

TEST_F(StoreTest, ADeletedImageStatusDrivesOnlyTheRemovalsConcerned) {
  // kA and kB share one image, while kC is the bystander. All three can use IID 1 because an EID
  // is keyed by UUID and IID together.
  Install({.uuid = kA, .images = {kImageX}, .iids = {1}});
  Install({.uuid = kB, .images = {kImageX}, .iids = {1}});
  Install({.uuid = kC, .images = {kImageY}, .iids = {1}});
  Delete(kA);
  Delete(kB);  // both wait for keymint to free their EIDs
  ClearLog();
  // The image status goes while both removals are still pending, so the walk has to step each of
  // them again and leave kC alone.
  ImgcheckGone(Safename(kImageX));
  EXPECT_EQ(CountLogged("found AIS for UUID " + kA), 1u);
  EXPECT_EQ(CountLogged("found AIS for UUID " + kB), 1u);
  EXPECT_EQ(CountLogged("doRemove for " + kA), 1u);
  EXPECT_FALSE(Logged("found AIS for UUID " + kC));
  // Freeing the EID lets kA's removal finish: the status leaves the store and its file is deleted.
  // kB gets no such answer, so the test says nothing about its end.
  KeymintGone(kA, 1);
  EXPECT_EQ(agent->store.LookupStatus(kA), nullptr);
  EXPECT_FALSE(Exists(StatusFilename(kA)));
}

TEST_F(StoreTest, EntryChangesOfAStepThatReportsNoChangeAreKept) {
  // Installed up to the EID; the EID's arrival completes the install, but the activation that
  // follows waits for the network and reports no change.
  Create(MakeConfig({.uuid = kA, .iids = {1}, .activate = true}));
  // Copied by value, because Status returns a reference into the store and would show the state
  // after the change.
  const auto stateBefore = Status(kA).State;
  KeymintSays(kA, 1, "fd00::9");
  // Fatal on failure: unless the evaluation got as far as the network wait, the checks below would
  // not be testing a step that reports no change.
  ASSERT_TRUE(Logged("Waiting for AppNetworkStatus for " + kA));
  // The whole EID entry was replaced in the stored status ...
  EXPECT_EQ((*Status(kA).EIDList)[0]->EID.String(), "fd00::9");
  // A first status has IID 0 in its entry, as wantFirst below shows, so the 1 tells that more than
  // the address came over.
  EXPECT_EQ((*Status(kA).EIDList)[0]->IID, 1u);
  // ... while the record's own State was dropped and nothing was written.
  EXPECT_EQ(Status(kA).State, stateBefore);
  // The file still holds the earlier record, so store and file differ until a later step reports a
  // change.
  EXPECT_FALSE((*PublishedStatus(kA).EIDList)[0]->EID.present());
}

TEST_F(StoreTest, ASiblingDeletionNeverTakesAConfiguredInstanceApart) {
  Install({.uuid = kA, .images = {kImageX}});
  // Fixes the starting point; without it, the fall back to the initial state checked below would
  // prove nothing.
  ASSERT_EQ(PublishedStatus(kA).State, types::SwStateInstalled);
  ClearLog();
  // Both sibling statuses vanish while kA's config is still held, first the check and then the
  // download it was based on.
  ImgcheckGone(Safename(kImageX));
  FetcherGone(Safename(kImageX));
  EXPECT_TRUE(Logged("removeAIStatusUUID for " + kA + ": config still held, evaluating it again"));
  // The search text has no UUID, so it rules out a removal of any instance.
  EXPECT_FALSE(Logged("doRemove for"));
  // The instance waits for its image again, keeping its references and its files.
  ASSERT_NE(agent->store.LookupStatus(kA), nullptr);
  EXPECT_EQ(PublishedStatus(kA).State, types::SwStateInitial);
  // The flags have to agree with the sibling configs: the instance still claims its image, so the
  // fetcher config must still be there too.
  EXPECT_TRUE((*Status(kA).StorageStatusList)[0]->HasFetcherRef);
  EXPECT_TRUE((*Status(kA).StorageStatusList)[0]->HasImgcheckRef);
  EXPECT_TRUE(Exists(ConfigFilename(kFetcherConfigDir, Safename(kImageX))));
  // And it comes back when the siblings report again.
  FetcherSays(Safename(kImageX), types::SwStateDownloaded);
  // Both answers are needed, download first and check second; no new Create is involved in the
  // recovery.
  ImgcheckSays(Safename(kImageX), kImageX.sha, types::SwStateVerified);
  EXPECT_EQ(PublishedStatus(kA).State, types::SwStateInstalled);
}

// Every record that one instance's way to running publishes, compared whole with the text it
// must have: a field not copied or not filled in shows here (a storage entry's Target, say).
TEST_F(StoreTest, EveryPublishedRecordIsWhole) {
  // The target decides where an image ends up. This one becomes the domain's Kernel path, while
  // kImageX with its empty target becomes the only entry in DiskConfigList.
  const Image kernel{"https://images/vmlinuz", "cccc", "kernel"};
  // Placed before any answer says verified. The Kernel path expected below, verified/cccc/vmlinuz,
  // is this digest directory plus this file name.
  PlaceVerified(kImageX.sha, "x.img");
  PlaceVerified(kernel.sha, "vmlinuz");
  Create(MakeConfig({.uuid = kA, .images = {kImageX, kernel}, .iids = {1}, .activate = true, .underlays = 1}));
  // Taken before any sibling has answered. It holds the status and two fetcher configs but no
  // imgcheck, keymint, netweaver or vmrunner config, because those wait for later steps.
  std::map<std::string, std::string> first = PublishedRecords();
  for (const Image& image : {kImageX, kernel}) {
    FetcherSays(Safename(image), types::SwStateDownloaded);
    ImgcheckSays(Safename(image), image.sha, types::SwStateVerified);
  }
  // The order follows the data: fd00::7 and its signature go into the netweaver config, and the
  // netweaver answer supplies AppNum 7 and the bridges for the vmrunner config. VifList has the
  // underlay pair bu0/vu0 before the overlay pair bo0/vo0.
  KeymintSays(kA, 1, "fd00::7");
  NetweaverSays(kA, 1, 1);
  VmrunnerSays(kA, true);
  std::map<std::string, std::string> running = PublishedRecords();

  // The first status (the fetches asked for) and the first fetcher configs.
  const std::map<std::string, std::string> wantFirst = {
      {"/var/run/appsteward/status/6ba7b810-9dad-11d1-80b4-00c04fd430c8.json",
       R"({"UUIDandVersion":{"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Version":"1"},"DisplayName":"app-6ba7b810","Activated":false,"StorageStatusList":[{"DownloadURL":"https://images/x.qcow2","ImageSha256":"aaaa","Target":"","State":0,"HasFetcherRef":true,"HasImgcheckRef":false,"ActiveFileLocation":"","Error":"","ErrorTime":"0001-01-01T00:00:00Z"},{"DownloadURL":"https://images/vmlinuz","ImageSha256":"cccc","Target":"kernel","State":0,"HasFetcherRef":true,"HasImgcheckRef":false,"ActiveFileLocation":"","Error":"","ErrorTime":"0001-01-01T00:00:00Z"}],"EIDList":[{"IID":0,"Allocate":false,"ExportPrivate":false,"AllocationPrefix":null,"AllocationPrefixLen":0,"PendingAdd":false,"PendingModify":false,"PendingDelete":false,"EID":"","LispSignature":"","PemCert":null,"PemPublicKey":null,"PemPrivateKey":null,"CreateTime":"0001-01-01T00:00:00Z"}],"State":0,"Error":"","ErrorTime":"0001-01-01T00:00:00Z"})"},
      {"/var/tmp/fetcher/config/https:  images vmlinuz.cccc.json",
       R"({"Safename":"https:  images vmlinuz.cccc","DownloadURL":"https://images/vmlinuz","IfName":"","TransportMethod":"","Dpath":"","ApiKey":"","Password":"","MaxSize":1048576,"ImageSha256":"cccc","DownloadObjDir":"/var/tmp/appsteward/downloads","VerifiedObjDir":"","RefCount":1})"},
      {"/var/tmp/fetcher/config/https:  images x.qcow2.aaaa.json",
       R"({"Safename":"https:  images x.qcow2.aaaa","DownloadURL":"https://images/x.qcow2","IfName":"","TransportMethod":"","Dpath":"","ApiKey":"","Password":"","MaxSize":1048576,"ImageSha256":"aaaa","DownloadObjDir":"/var/tmp/appsteward/downloads","VerifiedObjDir":"","RefCount":1})"},
  };
  // In wantFirst the EID list already has one entry for the one overlay, but its fields are still
  // zero. MaxSize 1048576 is the 1 << 20 from MakeConfig. In safe names each slash of the URL is a
  // space, and the digest follows after a dot.
  EXPECT_EQ(first, wantFirst);
  // Running: the status with its checked images, EID and activation, and every sibling config.
  const std::map<std::string, std::string> wantRunning =
      {
          {"/var/run/appsteward/status/6ba7b810-9dad-11d1-80b4-00c04fd430c8.json",
           R"({"UUIDandVersion":{"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Version":"1"},"DisplayName":"app-6ba7b810","Activated":true,"StorageStatusList":[{"DownloadURL":"https://images/x.qcow2","ImageSha256":"aaaa","Target":"","State":4,"HasFetcherRef":true,"HasImgcheckRef":true,"ActiveFileLocation":"/var/tmp/appsteward/downloads/verified/https:  images x.qcow2.aaaa","Error":"","ErrorTime":"0001-01-01T00:00:00Z"},{"DownloadURL":"https://images/vmlinuz","ImageSha256":"cccc","Target":"kernel","State":4,"HasFetcherRef":true,"HasImgcheckRef":true,"ActiveFileLocation":"/var/tmp/appsteward/downloads/verified/https:  images vmlinuz.cccc","Error":"","ErrorTime":"0001-01-01T00:00:00Z"}],"EIDList":[{"IID":1,"Allocate":true,"ExportPrivate":false,"AllocationPrefix":null,"AllocationPrefixLen":0,"PendingAdd":false,"PendingModify":false,"PendingDelete":false,"EID":"fd00::7","LispSignature":"sig","PemCert":null,"PemPublicKey":null,"PemPrivateKey":null,"CreateTime":"0001-01-01T00:00:00Z"}],"State":5,"Error":"","ErrorTime":"0001-01-01T00:00:00Z"})"},
          {"/var/tmp/fetcher/config/https:  images vmlinuz.cccc.json",
           R"({"Safename":"https:  images vmlinuz.cccc","DownloadURL":"https://images/vmlinuz","IfName":"","TransportMethod":"","Dpath":"","ApiKey":"","Password":"","MaxSize":1048576,"ImageSha256":"cccc","DownloadObjDir":"/var/tmp/appsteward/downloads","VerifiedObjDir":"","RefCount":1})"},
          {"/var/tmp/fetcher/config/https:  images x.qcow2.aaaa.json",
           R"({"Safename":"https:  images x.qcow2.aaaa","DownloadURL":"https://images/x.qcow2","IfName":"","TransportMethod":"","Dpath":"","ApiKey":"","Password":"","MaxSize":1048576,"ImageSha256":"aaaa","DownloadObjDir":"/var/tmp/appsteward/downloads","VerifiedObjDir":"","RefCount":1})"},
          {"/var/tmp/imgcheck/config/https:  images vmlinuz.cccc.json",
           R"({"Safename":"https:  images vmlinuz.cccc","DownloadURL":"https://images/vmlinuz","ImageSha256":"cccc","RefCount":1,"CertificateChain":null,"ImageSignature":null,"SignatureKey":""})"},
          {"/var/tmp/imgcheck/config/https:  images x.qcow2.aaaa.json", R"({"Safename":"https:  images x.qcow2.aaaa","DownloadURL":"https://images/x.qcow2","ImageSha256":"aaaa","RefCount":1,"CertificateChain":null,"ImageSignature":null,"SignatureKey":""})"},
          {"/var/tmp/keymint/config/6ba7b810-9dad-11d1-80b4-00c04fd430c8:1.json",
           R"({"UUIDandVersion":{"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Version":"1"},"DisplayName":"app-6ba7b810","IID":1,"Allocate":true,"ExportPrivate":false,"AllocationPrefix":null,"AllocationPrefixLen":0,"EID":"","LispSignature":"","PemCert":null,"PemPrivateKey":null})"},
          {"/var/tmp/netweaver/config/6ba7b810-9dad-11d1-80b4-00c04fd430c8.json",
           R"({"UUIDandVersion":{"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Version":"1"},"DisplayName":"app-6ba7b810","IsAppsteward":false,"OverlayNetworkList":[{"IID":1,"EID":"fd00::7","LispSignature":"sig","ACLs":null,"NameToEidList":null,"LispServers":null,"AdditionalInfoDevice":null}],"UnderlayNetworkList":[{"ACLs":null}]})"},
          {"/var/tmp/vmrunner/config/6ba7b810-9dad-11d1-80b4-00c04fd430c8.json",
           R"({"UUIDandVersion":{"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Version":"1"},"DisplayName":"app-6ba7b810","Activate":true,"AppNum":7,"Kernel":"/var/tmp/appsteward/downloads/verified/cccc/vmlinuz","Ramdisk":"","Memory":512,"MaxMem":0,"VCpus":1,"MaxCpus":0,"RootDev":"","ExtraArgs":"","BootLoader":"","CPUs":"","DeviceTree":"","DtDev":null,"IRQs":null,"IOMem":null,"DiskConfigList":[{"ImageSha256":"aaaa","ReadOnly":false,"Preserve":false,"Format":"qcow2","Devtype":""}],"VifList":[{"Bridge":"bu0","Vif":"vu0","Mac":""},{"Bridge":"bo0","Vif":"vo0","Mac":""}]})"},
      };
  // The keymint config keeps an empty EID although the status shows fd00::7: it is the request,
  // and the answer is not written back into it. ActiveFileLocation is made from the safe name,
  // while Kernel goes through the digest directory, so the two paths differ for the same image.
  EXPECT_EQ(running, wantRunning);
}

}  // namespace
}  // namespace appsteward::testing
