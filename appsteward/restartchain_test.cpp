// The restart chain: keymint released once both markers are seen, in either order, then
// netweaver, then vmrunner once the unclaimed records are released too.
#include "appsteward/restartchain.h"

#include "appsteward/testing/agenttest.h"
#include "types/recordfile.h"
#include "watch/waitforfile.h"

namespace appsteward::testing {
namespace {

using RestartChainTest = AgentTest;

TEST_F(RestartChainTest, KeymintIsReleasedOnceBothMarkersAreSeenInEitherOrder) {
  const std::string keymint = watch::RestartPath("keymint");
  for (bool configFirst : {true, false}) {
    SCOPED_TRACE(configFirst);
    ::unlink(keymint.c_str());
    agent = std::make_unique<Agent>();
    if (configFirst) {
      handleConfigRestart(*agent);
    } else {
      handleImgcheckRestarted(*agent);
    }
    EXPECT_FALSE(types::PathExists(keymint));
    if (configFirst) {
      handleImgcheckRestarted(*agent);
    } else {
      handleConfigRestart(*agent);
    }
    EXPECT_TRUE(types::PathExists(keymint));
  }
  handleKeymintRestarted(*agent);
  EXPECT_TRUE(types::PathExists(watch::RestartPath("netweaver")));
  EXPECT_FALSE(types::PathExists(watch::RestartPath("vmrunner")));
  // vmrunner once netweaver has restarted and the unclaimed records are released, in either order.
  handleNetweaverRestarted(*agent);
  EXPECT_FALSE(types::PathExists(watch::RestartPath("vmrunner")));
  handleUnclaimedReleased(*agent);
  EXPECT_TRUE(types::PathExists(watch::RestartPath("vmrunner")));
  ::unlink(watch::RestartPath("vmrunner").c_str());
  agent = std::make_unique<Agent>();
  handleUnclaimedReleased(*agent);
  EXPECT_FALSE(types::PathExists(watch::RestartPath("vmrunner")));
  handleNetweaverRestarted(*agent);
  EXPECT_TRUE(types::PathExists(watch::RestartPath("vmrunner")));
}

}  // namespace
}  // namespace appsteward::testing
