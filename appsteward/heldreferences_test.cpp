// The reference counts that decide when a fetcher or imgcheck config may go, across a restart.
#include "appsteward/heldreferences.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace appsteward {
namespace {

TEST(HeldReferencesTest, ReleasesCountHoldersOfThisRunAndEarlierHoldersNotMetYet) {
  HeldReferences refs;
  refs.AddEarlierHolder("x");
  EXPECT_EQ(refs.Hold("x"), 1u);
  EXPECT_EQ(refs.Hold("x"), 2u);
  EXPECT_EQ(refs.Holders("x"), 2u);
  EXPECT_EQ(refs.Release("x"), 2u);  // one holder of this run and the earlier one
  refs.MeetEarlierHolder("x");
  refs.MeetEarlierHolder("x");  // meeting more than were recorded changes nothing
  EXPECT_EQ(refs.Release("x"), 0u);
  // Releases beyond what was held never wrap the unsigned count below zero.
  EXPECT_EQ(refs.Release("x"), 0u);
  EXPECT_EQ(refs.Holders("x"), 0u);
  EXPECT_EQ(refs.Hold("x"), 1u);
  EXPECT_EQ(refs.Holders("other"), 0u);
  EXPECT_FALSE(refs.KeepsEverything());
  refs.KeepEverything();
  EXPECT_TRUE(refs.KeepsEverything());
}

TEST(HeldReferencesTest, UnclaimedReferencesAreTakenOverOneByOneUntilTheConfigGoes) {
  HeldReferences refs;
  refs.AddUnclaimed("none", 0);
  EXPECT_FALSE(refs.TakeUnclaimed("none"));
  refs.AddUnclaimed("two", 2);
  EXPECT_TRUE(refs.TakeUnclaimed("two"));
  EXPECT_TRUE(refs.TakeUnclaimed("two"));
  EXPECT_FALSE(refs.TakeUnclaimed("two"));
  refs.AddUnclaimed("gone", 3);
  refs.ForgetUnclaimed("gone");
  EXPECT_FALSE(refs.TakeUnclaimed("gone"));
  // Unclaimed references are not holders.
  EXPECT_EQ(refs.Holders("two"), 0u);
}

// After the replay, per config key: its holder key (none: the config is not kept), whether an
// earlier holder of it is still not met, and whether it is held in this run.
TEST(HeldReferencesTest, SettlingGivesTheConfigsNobodyHoldsAndKeepsWhatAnEarlierHolderMayHold) {
  struct Config {
    const char* holderKey;  // null: no such config is kept
    bool earlierNotMet;
    bool held;
    bool given;           // given as a config nobody holds
    bool keepsUnclaimed;  // its unclaimed references stay
  };
  const std::map<std::string, Config> configs = {
      {"unheld", {"d1", false, false, true, false}},
      {"held", {"d2", false, true, false, false}},
      {"earlier", {"d3", true, false, false, true}},
      {"missing", {nullptr, false, false, false, false}},
  };
  HeldReferences refs;
  std::map<std::string, std::string> holderKeys;
  std::vector<std::string> expected;
  for (const auto& [configKey, c] : configs) {
    refs.AddUnclaimed(configKey, 2);
    if (c.given) expected.push_back(configKey);
    if (c.holderKey == nullptr) continue;
    holderKeys[configKey] = c.holderKey;
    if (c.earlierNotMet) refs.AddEarlierHolder(c.holderKey);
    if (c.held) refs.Hold(c.holderKey);
  }
  std::vector<std::string> given = refs.SettleUnclaimed([&](const std::string& configKey) -> const std::string* {
    auto it = holderKeys.find(configKey);
    return it == holderKeys.end() ? nullptr : &it->second;
  });
  EXPECT_EQ(given, expected);
  for (const auto& [configKey, c] : configs) {
    EXPECT_EQ(refs.TakeUnclaimed(configKey), c.keepsUnclaimed) << configKey;
  }
}

}  // namespace
}  // namespace appsteward
