// Deletions whose events are lost to a full kernel queue, in each directory appsteward watches:
// the rescan after the overflow reports them, their handler runs, and an instance being removed
// is removed to its end.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "appsteward/fixeddirs.h"
#include "appsteward/testing/programtest.h"
#include "types/recordfile.h"
#include "watch/testing/overflow.h"

namespace appsteward::testing {
namespace {

struct LostDeletion {
  const char* name;
  const char* watched;        // the directory whose queue overflows
  const char* siblingConfig;  // its sibling's config directory, for a sibling's status directory
  const char* handlerLine;    // what the handler logs before the record's key
};

const LostDeletion kLostDeletions[] = {
    {"config", kConfigDir, nullptr, "handleDelete({"},
    {"fetcher", kFetcherStatusDir, kFetcherConfigDir, "handleFetcherStatusDelete done for "},
    {"imgcheck", kImgcheckStatusDir, kImgcheckConfigDir, "handleVerifyImageStatusDelete done for "},
    {"keymint", kKeymintStatusDir, kKeymintConfigDir, "handleEIDStatusDelete done for "},
    {"netweaver", kNetweaverStatusDir, kNetweaverConfigDir, "handleAppNetworkStatusDelete done for "},
    {"vmrunner", kVmrunnerStatusDir, kVmrunnerConfigDir, "handleDomainStatusDelete done for "},
    {"devicenetwork", kDeviceNetworkStatusDir, nullptr, "handleDNSDelete done for "},
};

void PrintTo(const LostDeletion& row, std::ostream* os) { *os << row.watched; }

std::vector<std::string> recordNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : ListDir(dir)) {
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json") names.push_back(name);
  }
  return names;
}

bool logged(const std::string& text) { return Program::Output().find(text) != std::string::npos; }

class LostDeletionTest : public ProgramTest, public ::testing::WithParamInterface<LostDeletion> {};

TEST_P(LostDeletionTest, TheRescanReportsItAndTheRemovalCompletes) {
  const LostDeletion& row = GetParam();
  const std::string watched = row.watched;
  SiblingScript script;
  if (row.siblingConfig != nullptr) script.keptStatusDir = watched;
  siblings = std::make_unique<Siblings>(script);
  siblings->Start();
  program.Start();
  ASSERT_TRUE(WaitFor([] { return logged("Handling all inputs\n"); }));

  // The device network status is the device's, not an instance's.
  const bool instance = watched != kDeviceNetworkStatusDir;
  if (instance) {
    WriteConfig(OneImageConfig(kA, "1", "https://images/app.qcow2", true));
    ASSERT_TRUE(WaitFor([] { return Running(kA); }));
  }
  std::vector<std::string> deleted;
  if (watched == kConfigDir) {
    deleted = {kA + ".json"};
  } else if (row.siblingConfig != nullptr) {
    RemoveConfig(kA);
    // appsteward has taken back what it asked of the sibling, and waits for the status to go.
    ASSERT_TRUE(WaitFor([&] { return recordNames(row.siblingConfig).empty(); }));
    deleted = recordNames(watched);
    ASSERT_FALSE(deleted.empty());
  } else {
    deleted = recordNames(watched);
  }
  bool overflowed = watch::testing::WhileOverflowed(program.pid(), watched, [&] {
    for (const std::string& name : deleted) ASSERT_EQ(::unlink((watched + "/" + name).c_str()), 0) << name;
  });
  if (!overflowed) GTEST_SKIP() << "the kernel's event queue cannot be overflowed here";

  for (const std::string& name : deleted) {
    const std::string key = name.substr(0, name.size() - 5);
    EXPECT_TRUE(WaitFor([&] { return logged(row.handlerLine + key); })) << key;
  }
  if (instance) {
    EXPECT_TRUE(WaitFor([] { return !types::PathExists(StatusFilename(kA)); }));
    EXPECT_TRUE(WaitFor([] { return SiblingRecords().empty(); })) << ::testing::PrintToString(SiblingRecords());
  }
  EXPECT_EQ(program.ExitStatus(), -1);
}

INSTANTIATE_TEST_SUITE_P(EveryWatchedDirectory, LostDeletionTest, ::testing::ValuesIn(kLostDeletions),
                         [](const ::testing::TestParamInfo<LostDeletion>& info) { return info.param.name; });

}  // namespace
}  // namespace appsteward::testing
