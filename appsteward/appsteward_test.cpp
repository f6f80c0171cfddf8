// The config handlers (version rule, status written back) and the restart chain.
#include "appsteward/appsteward.h"

#include "appsteward/agenttest.h"
#include "appsteward/dirs.h"
#include "types/log.h"
#include "types/recordfile.h"
#include "watch/waitforfile.h"

namespace appsteward::testing {
namespace {


using HandlersTest = AgentTest;

// The stored status and the incoming config both carry version "1", so handleModify logs that and
// returns before the store is touched. A change made without a new version is therefore dropped,
// however real it is.
TEST_F(HandlersTest, AConfigWithThePublishedVersionIsOnlyNoted) {
  types::AppInstanceConfig config = MakeConfig({.uuid = kA, .images = {kImageX}});
  handleCreate(*agent, StatusFilename(kA), config);
  types::AppInstanceStatus published = PublishedStatus(kA);
  config.Activate = true;  // changed, but with the same version
  ClearLog();
  handleModify(*agent, StatusFilename(kA), config, published);
  EXPECT_TRUE(Logged("Same version 1 for " + StatusFilename(kA) + "\n"));
  EXPECT_FALSE(agent->store.LookupConfig(kA)->Activate);
  EXPECT_FALSE(Logged("addOrUpdateConfig"));
}

// The version in the status file is what handleModify compares against, so it moves to "2" first,
// and only then is the config stored and acted on.
TEST_F(HandlersTest, ANewVersionIsWrittenBackBeforeTheConfigIsStored) {
  types::AppInstanceConfig config = MakeConfig({.uuid = kA, .images = {kImageX}});
  handleCreate(*agent, StatusFilename(kA), config);
  types::AppInstanceStatus fromFile = PublishedStatus(kA);
  fromFile.Error = "as read";  // marks the record that handleModify writes back
  config.UUIDandVersion.Version = "2";
  ClearLog();
  handleModify(*agent, StatusFilename(kA), config, fromFile);
  EXPECT_TRUE(Logged("handleModify({" + kA + " 2}) for app-6ba7b810\n"));
  EXPECT_LT(Log().find("handleModify("), Log().find("addOrUpdateConfig for"));
  EXPECT_EQ(agent->store.LookupConfig(kA)->UUIDandVersion.Version, "2");
  EXPECT_EQ(PublishedStatus(kA).UUIDandVersion.Version, "2");
}

// Removal goes in steps: the delete is started, but keymint's status for IID 1 is still there, so
// the status file stays until that is gone.
TEST_F(HandlersTest, DeleteWritesTheStatusBackThenRemoves) {
  types::AppInstanceConfig config = MakeConfig({.uuid = kA, .iids = {1}});
  handleCreate(*agent, StatusFilename(kA), config);
  KeymintSays(kA, 1);
  types::AppInstanceStatus published = PublishedStatus(kA);
  handleDelete(*agent, StatusFilename(kA), published);
  EXPECT_TRUE(Logged("handleDelete({" + kA + " 1}) for app-6ba7b810\n"));
  EXPECT_TRUE(Logged("Waiting for all EID frees for " + kA));
  EXPECT_TRUE(Exists(StatusFilename(kA)));
  // A status left from an earlier run, whose config the store never took, is taken apart too:
  // with nothing asked of any sibling, at once.
  const std::string other = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
  // With no config stored and no lists in the status there is nothing to wait for, so a single
  // handleDelete runs through to removing the file.
  types::AppInstanceStatus stale;
  stale.UUIDandVersion.UUID = U(other);
  handleDelete(*agent, StatusFilename(other), stale);
  EXPECT_TRUE(Logged("AI config missing for remove for " + other));
  EXPECT_TRUE(Logged("removeAIStatusUUID remove done for " + other));
  EXPECT_FALSE(Exists(StatusFilename(other)));
}

// A config longer than an instance may be is refused as a whole: no status for a new one, and
// the version already served stays for a new version.
TEST_F(HandlersTest, ConfigsWithTooManyImagesOrOverlaysAreRefused) {
  types::AppInstanceConfig config = MakeConfig({.uuid = kA, .images = {kImageX}});
  handleCreate(*agent, StatusFilename(kA), config);
  const types::AppInstanceStatus served = PublishedStatus(kA);
  struct Case {
    const char* what;
    size_t images, overlays;
  };
  // Each case puts one list a single entry over the bound, 1024 + 1 = 1025, and keeps the other
  // within it, so the refusal must name the right list.
  for (const Case& c : {Case{"storage entries", kMaxInstanceListEntries + 1, 0},
                        Case{"overlay networks", 1, kMaxInstanceListEntries + 1}}) {
    SCOPED_TRACE(c.what);
    // kA is already served and goes through handleModify; kB is new and goes through handleCreate,
    // so both entry points are held to the bound.
    for (const std::string& uuid : {kA, kB}) {
      types::AppInstanceConfig huge = MakeConfig({.uuid = uuid, .version = "2", .images = {kImageX}});
      huge.StorageConfigList->resize(c.images, (*huge.StorageConfigList)[0]);
      huge.OverlayNetworkList.emplace(c.overlays);
      ClearLog();
      types::AppInstanceStatus status = PublishedStatus(kA);
      if (uuid == kA) {
        handleModify(*agent, StatusFilename(kA), huge, status);
      } else {
        handleCreate(*agent, StatusFilename(kB), huge);
      }
      EXPECT_TRUE(Logged("Refusing config " + uuid + ": 1025 " + c.what + ", more than 1024\n")) << Log();
    }
    EXPECT_FALSE(Exists(StatusFilename(kB)));
    // A refusal comes before any write: kA's status is field for field what it was, and the store
    // still serves version "1".
    EXPECT_EQ(PublishedStatus(kA), served);
    EXPECT_EQ(agent->store.LookupConfig(kA)->UUIDandVersion.Version, "1");
  }
}

// A death test runs its statement in a child process, so the exit leaves this test's agent as it
// was. The log is sent to descriptor 2 there because the expected text is matched against the
// child's standard error.
TEST_F(HandlersTest, RecordsOfTheWrongTypeAreFatal) {
  types::FetcherConfig wrongConfig;
  types::FetcherStatus wrongStatus;
  types::AppInstanceConfig config;
  EXPECT_EXIT(types::log::SetOutputFd(2); handleCreate(*agent, "f", wrongConfig), ::testing::ExitedWithCode(1),
              "Can only handle AppInstanceConfig");
  EXPECT_EXIT(types::log::SetOutputFd(2); handleModify(*agent, "f", config, wrongStatus),
              ::testing::ExitedWithCode(1), "Can only handle AppInstanceStatus");
  EXPECT_EXIT(types::log::SetOutputFd(2); handleDelete(*agent, "f", wrongStatus), ::testing::ExitedWithCode(1),
              "Can only handle AppInstanceStatus");
}

TEST_F(HandlersTest, KeymintIsReleasedOnceBothMarkersAreSeenInEitherOrder) {
  const std::string keymint = watch::RestartPath("keymint");
  for (bool configFirst : {true, false}) {
    SCOPED_TRACE(configFirst);
    ::unlink(keymint.c_str());
    // A new agent has seen neither marker, and the keymint file from the previous round was
    // unlinked, so each order starts from nothing.
    agent = std::make_unique<Agent>();
    if (configFirst) {
      handleConfigRestart(*agent, true);
    } else {
      handleImgcheckRestarted(*agent, true);
    }
    EXPECT_FALSE(types::PathExists(keymint));
    if (configFirst) {
      handleImgcheckRestarted(*agent, true);
    } else {
      handleConfigRestart(*agent, true);
    }
    EXPECT_TRUE(types::PathExists(keymint));
  }
  // The rest of the chain needs no agent state: keymint's restart releases netweaver, and only
  // netweaver's releases vmrunner.
  handleKeymintRestarted(true);
  EXPECT_TRUE(types::PathExists(watch::RestartPath("netweaver")));
  EXPECT_FALSE(types::PathExists(watch::RestartPath("vmrunner")));
  handleNetweaverRestarted(true);
  EXPECT_TRUE(types::PathExists(watch::RestartPath("vmrunner")));
}

}  // namespace
}  // namespace appsteward::testing
