// The install pipeline: the order in which siblings are asked, the state folding with its
// errors, the consistency checks, shared images, and image names that are refused.
#include <algorithm>
#include <optional>

#include "appsteward/fixeddirs.h"
#include "appsteward/testing/agenttest.h"
#include "types/types.h"

namespace appsteward::testing {
namespace {

using InstallTest = AgentTest;

const types::StorageStatus& Entry(const types::AppInstanceStatus& s, size_t i) { return *(*s.StorageStatusList)[i]; }

TEST_F(InstallTest, EachSiblingIsAskedOnlyOnceThePreviousOneReported) {
  const std::string x = Safename(kImageX);
  const std::string eidConfig = ConfigFilename(kKeymintConfigDir, kA + ":1");
  PlaceVerified(kImageX.sha);
  Create(MakeConfig({.uuid = kA, .images = {kImageX}, .iids = {1}}));
  EXPECT_TRUE(Exists(ConfigFilename(kFetcherConfigDir, x)));
  EXPECT_FALSE(Exists(ConfigFilename(kImgcheckConfigDir, x)));
  EXPECT_TRUE(Logged("Waiting for all downloads for " + kA));
  EXPECT_EQ(PublishedStatus(kA).State, types::SwStateInitial);

  FetcherSays(x, types::SwStateDownloading);
  EXPECT_EQ(PublishedStatus(kA).State, types::SwStateDownloading);
  EXPECT_FALSE(Exists(ConfigFilename(kImgcheckConfigDir, x)));

  FetcherSays(x, types::SwStateDownloaded);
  EXPECT_TRUE(Exists(ConfigFilename(kImgcheckConfigDir, x)));
  EXPECT_TRUE(Logged("Waiting for all verifications for " + kA));  // no imgcheck status yet
  EXPECT_EQ(PublishedStatus(kA).State, types::SwStateInitial);
  EXPECT_FALSE(Exists(eidConfig));

  ImgcheckSays(x, kImageX.sha, types::SwStateVerified);
  types::AppInstanceStatus s = PublishedStatus(kA);
  EXPECT_EQ(s.State, types::SwStateVerified);
  EXPECT_EQ(Entry(s, 0).ActiveFileLocation, std::string(kVerifiedDir) + x);
  EXPECT_TRUE(Entry(s, 0).HasFetcherRef && Entry(s, 0).HasImgcheckRef);
  EXPECT_TRUE(Exists(eidConfig));
  EXPECT_FALSE(Exists(ConfigFilename(kVmrunnerConfigDir, kA)));

  KeymintSays(kA, 1, "fd00::5");
  s = PublishedStatus(kA);
  EXPECT_EQ(s.State, types::SwStateInstalled);
  EXPECT_EQ((*s.EIDList)[0]->EID.String(), "fd00::5");
  // Installed but not to run: an inactive domain config.
  EXPECT_FALSE(ReadRecord<types::DomainConfig>(ConfigFilename(kVmrunnerConfigDir, kA)).Activate);
  EXPECT_FALSE(Exists(ConfigFilename(kNetweaverConfigDir, kA)));
}

TEST_F(InstallTest, ErrorsAreFoldedIntoTheStatusAndClearedWhenTheyGo) {
  const std::string x = Safename(kImageX), y = Safename(kImageY);
  Create(MakeConfig({.uuid = kA, .images = {kImageX, kImageY}}));
  FetcherSays(y, types::SwStateDownloading);
  FetcherSays(x, types::SwStateFailed, "no route");
  types::AppInstanceStatus s = PublishedStatus(kA);
  EXPECT_EQ(s.State, types::SwStateFailed);
  EXPECT_EQ(s.Error, "fetcher: no route\n\n");
  EXPECT_EQ(s.ErrorTime, agent->fetcher.LookupFetcherStatus(x)->LastErrTime);
  EXPECT_EQ(Entry(s, 1).State, types::SwStateDownloading);  // the other image is still followed
  EXPECT_TRUE(Logged("Download error for " + kA));

  FetcherSays(x, types::SwStateDownloading);  // the error is gone
  s = PublishedStatus(kA);
  EXPECT_EQ(s.State, types::SwStateDownloading);
  EXPECT_EQ(s.Error, "");
  EXPECT_TRUE(s.ErrorTime.IsZero());
  EXPECT_EQ(Entry(s, 0).Error, "no route");  // the entry keeps its last error

  FetcherSays(x, types::SwStateDownloaded);
  FetcherSays(y, types::SwStateDownloaded);
  ImgcheckSays(x, kImageX.sha, types::SwStateVerified);
  ImgcheckSays(y, kImageY.sha, types::SwStateFailed, "bad signature");
  s = PublishedStatus(kA);
  EXPECT_EQ(s.State, types::SwStateFailed);
  EXPECT_EQ(s.Error, "imgcheck: bad signature\n\n");
  EXPECT_TRUE(Logged("Verify error for " + kA));
}

// The instance's state is the smallest of its images' states, in each pass, whatever the
// order of the images: a fold that kept the first or the last image's state would let a failed
// or unfinished image through to the EIDs and the activation.
TEST_F(InstallTest, TheInstanceStateIsTheSmallestImageStateInEveryOrder) {
  // What the siblings report for one image (no imgcheck answer: `checked` empty), and the state
  // its storage entry then shows.
  struct Answer {
    types::SwState fetched;
    std::optional<types::SwState> checked;
    types::SwState shown;
  };
  struct Case {
    const char* name;
    std::vector<Answer> images;
    types::SwState state;  // of the instance, before its EID arrives
  };
  const Answer failedDownload{types::SwStateFailed, {}, types::SwStateFailed};
  const Answer downloading{types::SwStateDownloading, {}, types::SwStateDownloading};
  const Answer notStarted{types::SwStateInitial, {}, types::SwStateInitial};
  const Answer downloaded{types::SwStateDownloaded, {}, types::SwStateDownloaded};
  const Answer verified{types::SwStateDownloaded, types::SwStateVerified, types::SwStateVerified};
  const Answer failedCheck{types::SwStateDownloaded, types::SwStateFailed, types::SwStateFailed};
  const Answer checking{types::SwStateDownloaded, types::SwStateDownloaded, types::SwStateDownloaded};
  // The fetch pass ends the call early: an image whose check failed shows its download.
  const Answer failedCheckBehindFetch{types::SwStateDownloaded, types::SwStateFailed, types::SwStateDownloaded};
  const Case cases[] = {
      // Fetch pass.
      {"download failed, other verified", {failedDownload, verified}, types::SwStateFailed},
      {"download failed, other downloading", {failedDownload, downloading}, types::SwStateFailed},
      {"downloading, other downloaded", {downloading, downloaded, verified}, types::SwStateDownloading},
      {"not started, other downloading", {notStarted, downloading}, types::SwStateInitial},
      {"download failed among all", {failedDownload, downloading, downloaded, verified}, types::SwStateFailed},
      {"not started, other failed", {notStarted, failedDownload}, types::SwStateInitial},  // 0 is below 1
      {"download failed, check failed", {failedDownload, failedCheckBehindFetch}, types::SwStateFailed},
      // Check pass.
      {"check failed, other verified", {failedCheck, verified}, types::SwStateFailed},
      {"checking, other verified", {checking, verified}, types::SwStateDownloaded},
      {"check failed, other checking", {failedCheck, checking, verified}, types::SwStateFailed},
      {"check not asked yet, other verified", {downloaded, verified}, types::SwStateInitial},
      {"all verified", {verified, verified, verified}, types::SwStateVerified},
  };
  for (const Case& c : cases) {
    std::vector<size_t> order(c.images.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      std::string orderText;
      for (size_t i : order) orderText += " " + std::to_string(i);
      SCOPED_TRACE(std::string(c.name) + ", images in the order" + orderText);
      agent = std::make_unique<Agent>();
      std::vector<Image> images;
      for (size_t i : order) {
        images.push_back({"https://images/fold" + std::to_string(i) + ".qcow2", "f" + std::to_string(i), ""});
      }
      Create(MakeConfig({.uuid = kA, .images = images, .iids = {1}, .activate = true}));
      for (size_t k = 0; k < order.size(); ++k) {
        const Answer& a = c.images[order[k]];
        FetcherSays(Safename(images[k]), a.fetched);
        if (a.checked) ImgcheckSays(Safename(images[k]), images[k].sha, *a.checked);
      }
      const bool allChecked = c.state == types::SwStateVerified;
      types::AppInstanceStatus s = PublishedStatus(kA);
      EXPECT_EQ(int{s.State}, int{c.state});
      for (size_t k = 0; k < order.size(); ++k) {
        EXPECT_EQ(int{Entry(s, k).State}, int{c.images[order[k]].shown}) << "entry " << k;
      }
      EXPECT_EQ(Exists(ConfigFilename(kKeymintConfigDir, kA + ":1")), allChecked);

      // Only an instance whose every image is checked is installed and activated (its network
      // asked for; the activation then waits for it, and so publishes nothing new).
      ClearLog();
      KeymintSays(kA, 1, "fd00::7");
      EXPECT_EQ(Logged("doInstall done for " + kA), allChecked);
      EXPECT_EQ(Exists(ConfigFilename(kNetweaverConfigDir, kA)), allChecked);
      EXPECT_EQ(int{PublishedStatus(kA).State}, int{c.state});
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST_F(InstallTest, ListsThatNoLongerPairWithTheStatusStopTheInstance) {
  struct Case {
    const char* name;
    InstanceParams changed;
    std::string message;
  };
  const Case cases[] = {
      {"an image more",
       {.uuid = kA, .version = "2", .images = {kImageX, kImageY}},
       "Mismatch in storageConfig vs. Status length: 2 vs 1\n"},
      {"another image",
       {.uuid = kA, .version = "2", .images = {kImageY}},
       "Mismatch in storageConfig vs. Status:\n\thttps://images/y.qcow2\n\thttps://images/x.qcow2\n\tbbbb\n\taaaa\n\n"},
      {"an overlay more",
       {.uuid = kA, .version = "2", .images = {kImageX}, .iids = {1}},
       "Mismatch in OLList config vs. status length: 1 vs 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent = std::make_unique<Agent>();
    Create(MakeConfig({.uuid = kA, .images = {kImageX}}));
    FetcherSays(Safename(kImageX), types::SwStateDownloading);
    ClearLog();
    Create(MakeConfig(c.changed));
    types::AppInstanceStatus s = PublishedStatus(kA);
    EXPECT_EQ(s.Error, c.message);
    EXPECT_FALSE(s.ErrorTime.IsZero());
    EXPECT_EQ(s.State, types::SwStateDownloading);  // unchanged
    EXPECT_TRUE(Logged(c.message + "\n"));
    EXPECT_FALSE(Logged("AddOrRefcountFetcherConfig"));
  }
}

TEST_F(InstallTest, TwoEntriesOfOneImageShareItsConfigs) {
  const std::string x = Safename(kImageX);
  Create(MakeConfig({.uuid = kA, .images = {kImageX, kImageX}}));
  EXPECT_TRUE(Logged("fetcher config exists for " + x + " refcount 1\n"));
  EXPECT_EQ(ReadRecord<types::FetcherConfig>(ConfigFilename(kFetcherConfigDir, x)).RefCount, 2u);
  FetcherSays(x, types::SwStateDownloaded);
  EXPECT_EQ(ReadRecord<types::VerifyImageConfig>(ConfigFilename(kImgcheckConfigDir, x)).RefCount, 2u);
}

TEST_F(InstallTest, AnImageCheckedForAnotherUrlIsTakenByItsDigest) {
  const Image sameDigest{"https://mirror/x.qcow2", kImageX.sha, ""};
  Install({.uuid = kA, .images = {kImageX}});
  ClearLog();
  Create(MakeConfig({.uuid = kB, .images = {sameDigest}}));
  EXPECT_TRUE(Logged("LookupVerifyImageStatusAny: found based on sha " + kImageX.sha));
  EXPECT_EQ(CountLogged("doUpdate !HasImgcheckRef"), 1u);
  EXPECT_FALSE(Exists(ConfigFilename(kFetcherConfigDir, Safename(sameDigest))));
  EXPECT_EQ(agent->imgcheck.LookupVerifyImageStatus(Safename(kImageX))->RefCount, 2u);
  types::AppInstanceStatus s = PublishedStatus(kB);
  EXPECT_EQ(s.State, types::SwStateInstalled);
  EXPECT_TRUE(Entry(s, 0).HasImgcheckRef);
  EXPECT_FALSE(Entry(s, 0).HasFetcherRef);
  EXPECT_EQ(Entry(s, 0).ActiveFileLocation, std::string(kVerifiedDir) + Safename(kImageX));
}

// The last holder of a check gives it back; imgcheck has not yet reported its status gone when
// a new instance asks for the same image. That status is on its way out: the new instance asks
// for the image again instead of holding a check that no config asks for.
TEST_F(InstallTest, ACheckBeingReleasedIsNotTakenByANewInstance) {
  const std::string x = Safename(kImageX);
  Install({.uuid = kA, .images = {kImageX}});
  Delete(kA);
  ASSERT_FALSE(Exists(ConfigFilename(kImgcheckConfigDir, x)));
  ClearLog();
  Create(MakeConfig({.uuid = kB, .images = {kImageX}}));
  EXPECT_TRUE(Logged("doUpdate verified image for " + x + " is being released; asking again"));
  // Asked again: fetcher's status has not gone yet either, so the check is asked at once.
  EXPECT_TRUE(Exists(ConfigFilename(kFetcherConfigDir, x)));
  EXPECT_TRUE(Exists(ConfigFilename(kImgcheckConfigDir, x)));
  EXPECT_TRUE(Entry(PublishedStatus(kB), 0).HasImgcheckRef);
  // The old statuses go and new ones come; the entry's references are those it asked for.
  FetcherGone(x);
  ImgcheckGone(x);
  FetcherSays(x, types::SwStateDownloaded);
  ImgcheckSays(x, kImageX.sha, types::SwStateVerified);
  EXPECT_EQ(PublishedStatus(kB).State, types::SwStateInstalled);
  Delete(kB);
  EXPECT_FALSE(Exists(ConfigFilename(kImgcheckConfigDir, x)));
  EXPECT_FALSE(Exists(ConfigFilename(kFetcherConfigDir, x)));
}

TEST_F(InstallTest, ImageNamesThatWouldLeaveTheirDirectoryAreRefused) {
  const Image cases[] = {
      {"https://images/x", "00/../../../../tmp/evil", ""},   // the safe name holds a '/'
      {"https://images/x", "..", ""},                        // the digest names the parent
      {std::string("https://images/x\0y", 18), "cccc", ""},  // a NUL
      {std::string(300, 'u'), "cccc", ""},                   // no file name is that long
  };
  for (const Image& bad : cases) {
    SCOPED_TRACE(bad.sha);
    agent = std::make_unique<Agent>();
    Create(MakeConfig({.uuid = kA, .images = {kImageX, bad}}));
    Create(MakeConfig({.uuid = kB, .images = {kImageY}}));
    FetcherSays(Safename(kImageX), types::SwStateDownloading);
    types::AppInstanceStatus s = PublishedStatus(kA);
    EXPECT_EQ(s.State, types::SwStateFailed);
    EXPECT_EQ(s.Error, "appsteward: storage entry 2 refused: its image " +
                           std::string(bad.sha == ".." ? "digest" : "name") +
                           " is not a single path element (no '/', NUL, '.' or '..'" +
                           (bad.sha == ".." ? "" : ", at most 250 bytes") + ")\n\n");
    EXPECT_EQ(Entry(s, 1).State, types::SwStateFailed);
    // Nothing was asked for the refused image; everything else is served.
    EXPECT_EQ(ListDir(kFetcherConfigDir),
              (std::vector<std::string>{Safename(kImageX) + ".json", Safename(kImageY) + ".json"}));
    EXPECT_FALSE(Exists("/tmp/evil.json"));
    EXPECT_EQ(PublishedStatus(kB).State, types::SwStateInitial);
  }
}

TEST_F(InstallTest, AnEidStatusWithoutEidDoesNotInstall) {
  Create(MakeConfig({.uuid = kA, .iids = {3}}));
  KeymintSays(kA, 3, "");
  EXPECT_TRUE(Logged("Missing EID for " + kA + ":3"));
  EXPECT_EQ(Status(kA).State, types::SwStateInitial);
  EXPECT_EQ((*Status(kA).EIDList)[0]->IID, 3u);  // the details were copied all the same
  EXPECT_FALSE(Exists(ConfigFilename(kVmrunnerConfigDir, kA)));
}

}  // namespace
}  // namespace appsteward::testing
