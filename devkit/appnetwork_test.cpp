// netweaver's network status for an instance: one interface per network, underlays first, empty
// lists written as such, and stable, distinct, locally administered MACs.
#include "devkit/appnetwork.h"

#include <gtest/gtest.h>

#include <set>

namespace devkit {
namespace {

// These tests build a config with configWith, pass it to BuildAppNetworkStatus and compare the
// resulting status with what was configured. The last test calls MacFor directly. The helper
// creates both lists even when they have no entries, so a test that wants them absent has to reset
// them itself.
types::AppNetworkConfig configWith(int underlays, std::vector<uint32_t> iids) {
  types::AppNetworkConfig c;
  c.UUIDandVersion.UUID = *types::ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  c.UUIDandVersion.Version = "3";
  c.DisplayName = "app";
  c.UnderlayNetworkList.emplace(underlays);
  c.OverlayNetworkList.emplace();
  for (uint32_t iid : iids) {
    types::OverlayNetworkConfig ol;
    ol.IID = iid;
    ol.ACLs.emplace(1);
    c.OverlayNetworkList->push_back(ol);
  }
  return c;
}

TEST(AppNetwork, OneInterfacePerNetworkUnderlaysFirst) {
  types::AppNetworkStatus s = BuildAppNetworkStatus(configWith(1, {7, 9}), 4);
  EXPECT_EQ(s.AppNum, 4);
  EXPECT_EQ(s.UlNum, 1);
  EXPECT_EQ(s.OlNum, 2);
  EXPECT_EQ(s.UUIDandVersion.Version, "3");
  ASSERT_EQ(s.UnderlayNetworkList->size(), 1u);
  ASSERT_EQ(s.OverlayNetworkList->size(), 2u);
  EXPECT_EQ((*s.UnderlayNetworkList)[0].Vif, "nw4.0");
  // Positions run on from the underlays: with application number 4, one underlay takes nw4.0 and
  // the overlays take nw4.1 and nw4.2.
  EXPECT_EQ((*s.OverlayNetworkList)[0].Vif, "nw4.1");
  // The bridge name follows the overlay's IID, here 9, and not its position, which is 2.
  EXPECT_EQ((*s.OverlayNetworkList)[1].Bridge, "bo9");
  EXPECT_EQ((*s.OverlayNetworkList)[1].IID, 9u);
  EXPECT_EQ((*s.OverlayNetworkList)[0].ACLs->size(), 1u);  // the configured network is carried over
  EXPECT_FALSE(s.PendingAdd || s.PendingModify || s.PendingDelete);
}

TEST(AppNetwork, NoNetworksGiveEmptyListsAndZeroCounts) {
  types::AppNetworkConfig c = configWith(0, {});
  c.UnderlayNetworkList.reset();
  c.OverlayNetworkList.reset();
  types::AppNetworkStatus s = BuildAppNetworkStatus(c, 1);
  EXPECT_EQ(s.UlNum, 0);
  EXPECT_EQ(s.OlNum, 0);
  ASSERT_TRUE(s.UnderlayNetworkList && s.OverlayNetworkList);  // written [], not null
  EXPECT_TRUE(s.UnderlayNetworkList->empty() && s.OverlayNetworkList->empty());
}

TEST(AppNetwork, MacsAreLocallyAdministeredUnicastStableAndDistinct) {
  types::Uuid u = *types::ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // Differs from u in one digit, so MACs must stay distinct even for nearly equal UUIDs.
  types::Uuid v = *types::ParseUuid("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  std::set<std::string> seen;
  for (const types::Uuid& id : {u, v}) {
    for (int64_t pos = 0; pos < 8; ++pos) {
      std::string mac = MacFor(id, pos);
      ASSERT_EQ(mac.size(), 17u);
      int first = std::stoi(mac.substr(0, 2), nullptr, 16);
      EXPECT_EQ(first & 0x03, 0x02) << mac;  // locally administered, not multicast
      EXPECT_EQ(MacFor(id, pos), mac);
      seen.insert(mac);
    }
  }
  // Two instances times eight positions; a single collision would leave 15 in the set.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace devkit
