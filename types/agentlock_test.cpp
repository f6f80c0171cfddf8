// The lock file's content as its readers take it, while the holder may be writing it.
#include "types/agentlock.h"

#include <gtest/gtest.h>

namespace types {
namespace {

TEST(AgentLock, ContentCountsOnlyWholeLines) {
  struct Case {
    std::string text, pid, version;
  };
  for (const Case& c : std::vector<Case>{
           {"123\n0.1.0-abc\n", "123", "0.1.0-abc"},
           {"123\n0.1.0-a", "123", ""},  // the version still being written
           {"123\n", "123", ""},         // a holder of an earlier build, which wrote its pid only
           {"12", "", ""},               // truncated and not yet rewritten
           {"", "", ""},
       }) {
    AgentLockContent content = ParseAgentLock(c.text);
    EXPECT_EQ(content.pid, c.pid) << c.text;
    EXPECT_EQ(content.version, c.version) << c.text;
  }
}

}  // namespace
}  // namespace types
