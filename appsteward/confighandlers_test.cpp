// The config handlers: the version rule, the status written back, and refused configs.
#include "appsteward/confighandlers.h"
#include "appsteward/refusal.h"

#include <functional>

#include "appsteward/derivedrecords.h"
#include "appsteward/fixeddirs.h"
#include "appsteward/testing/agenttest.h"
#include "types/json.h"
#include "types/recordfile.h"
#include "types/testing/loghooks.h"
#include "watch/waitforfile.h"

namespace appsteward::testing {
namespace {

using HandlersTest = AgentTest;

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
  types::AppInstanceStatus stale;
  stale.UUIDandVersion.UUID = U(other);
  handleDelete(*agent, StatusFilename(other), stale);
  EXPECT_TRUE(Logged("AI config missing for remove for " + other));
  EXPECT_TRUE(Logged("removeAIStatusUUID remove done for " + other));
  EXPECT_FALSE(Exists(StatusFilename(other)));
}

// A config longer than an instance may be is refused as a whole, with the reason in the
// instance's status: a new instance gets a failed status without entries, and an instance
// already served keeps its version and what it holds.
TEST_F(HandlersTest, ConfigsWithTooManyImagesOrOverlaysAreRefused) {
  types::AppInstanceConfig config = MakeConfig({.uuid = kA, .images = {kImageX}});
  handleCreate(*agent, StatusFilename(kA), config);
  const types::AppInstanceStatus served = *agent->store.LookupStatus(kA);
  struct Case {
    const char* what;
    size_t images, overlays;
  };
  for (const Case& c : {Case{"storage entries", kMaxInstanceListEntries + 1, 0},
                        Case{"overlay networks", 1, kMaxInstanceListEntries + 1}}) {
    SCOPED_TRACE(c.what);
    const std::string refusal = "1025 " + std::string(c.what) + ", more than 1024";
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
      EXPECT_TRUE(Logged("Refusing config " + uuid + ": " + refusal + "\n")) << Log();
      EXPECT_EQ(PublishedStatus(uuid).Error, "config refused: " + refusal);
    }
    const types::AppInstanceStatus refused = PublishedStatus(kB);
    EXPECT_EQ(refused.State, types::SwStateFailed);
    EXPECT_EQ(refused.StorageStatusList->size(), 0u);
    EXPECT_EQ(*agent->store.LookupStatus(kA), served);
    EXPECT_EQ(agent->store.LookupConfig(kA)->UUIDandVersion.Version, "1");
    EXPECT_EQ(agent->store.LookupConfig(kB), nullptr);
  }
  // Deleting the refused config takes its status away.
  types::AppInstanceStatus refused = PublishedStatus(kB);
  handleDelete(*agent, StatusFilename(kB), refused);
  EXPECT_FALSE(Exists(StatusFilename(kB)));
}

// Every list of a config has its bound, checked at the bound and one over it; the records an
// accepted config leads to (its status, its network config) fit the read bound of their readers.
// A display name that fills the status, with the room it keeps, to its bound (`extra` over it).
void FillStatus(types::AppInstanceConfig& c, size_t extra) {
  c.DisplayName.clear();
  const size_t room = kStatusRoom + kStatusRoomPerImage * c.StorageConfigList->size() +
                      kStatusRoomPerOverlay * c.OverlayNetworkList->size();
  // The first status with the identity each overlay gives, as keymint copies it back.
  types::AppInstanceStatus first = newStatusFrom(c);
  for (size_t k = 0; k < first.EIDList->size(); ++k) {
    *(*first.EIDList)[k] = givenIdentityOf((*c.OverlayNetworkList)[k]);
  }
  const size_t base = first.EncodeJson().size();
  c.DisplayName.assign(types::kMaxRecordFileSize - room - base + extra, 'n');
}

TEST_F(HandlersTest, EveryListAndEveryDerivedRecordIsBounded) {
  struct Case {
    const char* refusal;  // empty: accepted
    std::function<void(types::AppInstanceConfig&, size_t extra)> grow;
  };
  const Case cases[] = {
      {"underlay networks",
       [](auto& c, size_t extra) { c.UnderlayNetworkList.emplace(kMaxInstanceListEntries + extra); }},
      {"access rules",
       [](auto& c, size_t extra) { (*c.OverlayNetworkList)[0].ACLs.emplace(types::kMaxAclEntries + extra); }},
      {"matches of an access rule",
       [](auto& c, size_t extra) {
         (*c.UnderlayNetworkList)[0].ACLs.emplace(1);
         (*(*c.UnderlayNetworkList)[0].ACLs)[0].Matches.emplace(types::kMaxAceEntries + extra);
       }},
      {"names of an overlay",
       [](auto& c, size_t extra) {
         (*c.OverlayNetworkList)[0].NameToEidList.emplace(types::kMaxNameToEidEntries + extra);
       }},
      {"EIDs of a name",
       [](auto& c, size_t extra) {
         (*c.OverlayNetworkList)[0].NameToEidList.emplace(1);
         (*(*c.OverlayNetworkList)[0].NameToEidList)[0].EIDs.emplace(types::kMaxEidsPerName + extra);
       }},
      {"map servers of an overlay",
       [](auto& c, size_t extra) { (*c.OverlayNetworkList)[0].LispServers.emplace(types::kMaxLispServers + extra); }},
      {"certificates of a storage entry",
       [](auto& c, size_t extra) {
         (*c.StorageConfigList)[0].CertificateChain.emplace(types::kMaxCertificateChain + extra);
       }},
      {"interrupts", [](auto& c, size_t extra) { c.FixedResources.IRQs.emplace(types::kMaxVmListEntries + extra); }},
      {"list entries in all",
       [](auto& c, size_t extra) {
         // Each overlay's name table at its own bound, the total just at or over its own.
         c.OverlayNetworkList->resize(types::kMaxInstanceConfigEntries / types::kMaxNameToEidEntries);
         for (auto& ol : *c.OverlayNetworkList) ol.NameToEidList.emplace(types::kMaxNameToEidEntries);
         const size_t total = std::stoull(types::CheckInstanceConfigBounds(c).error().text);
         (*c.OverlayNetworkList)[0].NameToEidList->resize(types::kMaxNameToEidEntries +
                                                          types::kMaxInstanceConfigEntries - total + extra);
       }},
      {"its status would take", FillStatus},
      {"its status would take",
       [](auto& c, size_t extra) {
         // A certificate the overlay gives comes back through keymint: it counts.
         (*c.OverlayNetworkList)[0].PemCert = types::BytesOf(std::string(1 << 20, 'c'));
         FillStatus(c, extra);
       }},
      {"its network config would take",
       [](auto& c, size_t extra) {
         // A host name within every list bound that fills the network config to its bound.
         auto& names = (*c.OverlayNetworkList)[0].NameToEidList.emplace(1);
         const size_t base = buildAppNetworkConfig(c, newStatusFrom(c)).EncodeJson().size();
         names[0].HostName.assign(types::kMaxRecordFileSize - 1024 * c.OverlayNetworkList->size() - base + extra, 'h');
       }},
      {"a config for a sibling agent would take",
       [](auto& c, size_t extra) {
         // An image's format, copied into the domain config, filling it to its bound.
         auto encoded = [](const auto& v) {
           std::string out;
           types::json_detail::EncodeValue(out, v);
           return out.size();
         };
         types::StorageConfig& sc = (*c.StorageConfigList)[0];
         sc.Format.clear();
         const size_t base = encoded(c.FixedResources) + encoded(sc) + encoded(c.DisplayName) + 64 * 1024;
         sc.Format.assign(types::kMaxRecordFileSize - base + extra, 'f');
       }},
  };
  for (const Case& c : cases) {
    for (size_t extra : {0, 1}) {
      SCOPED_TRACE(std::string(c.refusal) + (extra ? " over" : " at"));
      types::AppInstanceConfig config = MakeConfig({.uuid = kB, .images = {kImageX}, .iids = {1}, .underlays = 1});
      c.grow(config, extra);
      ClearLog();
      handleCreate(*agent, StatusFilename(kB), config);
      const bool refused = Logged("Refusing config " + kB + ": ");
      EXPECT_EQ(refused, extra == 1) << Log();
      if (refused) {
        EXPECT_NE(PublishedStatus(kB).Error.find(c.refusal), std::string::npos) << PublishedStatus(kB).Error;
      } else {
        EXPECT_LE(types::ReadRecordFile(StatusFilename(kB))->size(), types::kMaxRecordFileSize);
      }
      types::AppInstanceStatus status = PublishedStatus(kB);
      handleDelete(*agent, StatusFilename(kB), status);
    }
  }
}

}  // namespace
}  // namespace appsteward::testing
