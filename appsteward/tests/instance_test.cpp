// The appsteward program through one instance's life, with scripted sibling doubles: the restart
// chain and imgcheck's phase before it, an instance run, stopped, run again and deleted, a fetch
// failure shown in the status, and configs that cannot be served.
#include <gtest/gtest.h>

#include "appsteward/fixeddirs.h"
#include "appsteward/testing/programtest.h"
#include "types/dirs.h"
#include "types/recordfile.h"

namespace appsteward::testing {
namespace {

TEST_F(ProgramTest, AnInstanceFromConfigToRunningToStoppedToGone) {
  const std::string url = "https://images/app.qcow2";
  siblings = std::make_unique<Siblings>();
  siblings->Start();
  // Left from an earlier run: an imgcheck status and a config, both present at start.
  types::VerifyImageStatus old;
  old.Safename = "earlier.sha";
  old.State = types::SwStateVerified;
  ASSERT_TRUE(
      types::WriteFileAtomic(std::string(kImgcheckStatusDir) + "/earlier.sha.json", old.EncodeJson(), "t").ok());
  ASSERT_TRUE(types::PrepareDirectory(kConfigDir, true).ok());
  WriteConfig(OneImageConfig(kA, "1", url, true));
  program.Start();

  // The restart chain reaches vmrunner, and the instance runs.
  EXPECT_TRUE(WaitFor([] { return types::PathExists(std::string(kVmrunnerConfigDir) + "/restart"); }));
  ASSERT_TRUE(WaitFor([&] {
    auto s = Published(kA);
    return s && s->Activated && s->State == types::SwStateInstalled;
  }));
  std::string out = Program::Output();
  // imgcheck's status first, and nothing else until its restarted marker.
  size_t phase = At(out, "Handling initial imgcheck Status\n");
  size_t earlier = At(out, "handleVerifyImageStatusModify for earlier.sha\n");
  size_t restarted = At(out, "Imgcheck reported restarted\n");
  size_t all = At(out, "Handling all inputs\n");
  size_t create = At(out, "handleCreate({" + kA + " 1})");
  EXPECT_LT(phase, earlier);
  EXPECT_LT(earlier, restarted);
  EXPECT_LT(restarted, all);
  EXPECT_LT(all, create);
  EXPECT_LT(At(out, "handleKeymintRestarted(true)"), At(out, "SignalRestart(netweaver)"));
  EXPECT_LT(At(out, "handleNetweaverRestarted(true)"), At(out, "SignalRestart(vmrunner)"));
  EXPECT_TRUE(types::PathExists(ConfigFilename(kNetweaverConfigDir, kA)));

  // Stopped by a new version: down, but still installed.
  WriteConfig(OneImageConfig(kA, "2", url, false));
  ASSERT_TRUE(WaitFor([&] {
    auto s = Published(kA);
    return s && !s->Activated && s->UUIDandVersion.Version == "2";
  }));
  EXPECT_EQ(Published(kA)->State, types::SwStateInstalled);
  EXPECT_FALSE(types::PathExists(ConfigFilename(kNetweaverConfigDir, kA)));
  EXPECT_TRUE(types::PathExists(ConfigFilename(kKeymintConfigDir, kA + ":1")));

  // Running again with the next version.
  WriteConfig(OneImageConfig(kA, "3", url, true));
  ASSERT_TRUE(WaitFor([&] {
    auto s = Published(kA);
    return s && s->Activated && s->UUIDandVersion.Version == "3";
  }));

  // Deleted: its status goes, and nothing is left in any sibling directory.
  RemoveConfig(kA);
  EXPECT_TRUE(WaitFor([&] { return !types::PathExists(StatusFilename(kA)); }));
  EXPECT_TRUE(WaitFor([] {
    auto left = SiblingRecords();
    return left.size() == 1 && left[0] == std::string(kImgcheckStatusDir) + "/earlier.sha.json";
  })) << ::testing::PrintToString(SiblingRecords());
  EXPECT_EQ(program.ExitStatus(), -1);
}

TEST_F(ProgramTest, AFetchFailureIsShownInTheStatus) {
  StartAll();
  WriteConfig(OneImageConfig(kB, "1", "https://images/fail/app.qcow2", true));
  ASSERT_TRUE(WaitFor([&] {
    auto s = Published(kB);
    return s && s->State == types::SwStateFailed;
  }));
  auto s = Published(kB);
  EXPECT_EQ(s->Error, "fetcher: download of https://images/fail/app.qcow2 failed: 404 Not Found\n\n");
  EXPECT_FALSE(s->ErrorTime.IsZero());
  EXPECT_FALSE(types::PathExists(ConfigFilename(kKeymintConfigDir, kB + ":1")));
}

TEST_F(ProgramTest, ConfigsThatCannotBeServedLeaveTheAgentServing) {
  StartAll();
  const std::string dir = kConfigDir;
  ASSERT_TRUE(types::WriteFileAtomic(dir + "/" + kA + ".json", "{\"UUIDandVersion\":", "cfgcourier").ok());
  ASSERT_TRUE(
      types::WriteFileAtomic(dir + "/" + kB + ".json", OneImageConfig(kC, "1", "u/x", true).EncodeJson(), "cfgcourier")
          .ok());
  types::AppInstanceConfig refused = OneImageConfig(kC, "1", "https://images/x", true);
  (*refused.StorageConfigList)[0].ImageSha256 = "../../../../etc/x";
  WriteConfig(refused);
  ASSERT_TRUE(WaitFor([&] {
    auto s = Published(kC);
    return s && s->State == types::SwStateFailed;
  }));
  EXPECT_NE(Published(kC)->Error.find("storage entry 1 refused"), std::string::npos);
  EXPECT_FALSE(types::PathExists(StatusFilename(kA)));
  EXPECT_FALSE(types::PathExists(StatusFilename(kB)));

  // Still serving: a good config runs.
  const std::string good = "6ba7b813-9dad-11d1-80b4-00c04fd430c8";
  WriteConfig(OneImageConfig(good, "1", "https://images/good.qcow2", true));
  EXPECT_TRUE(WaitFor([&] { return Running(good); }));
  std::string out = Program::Output();
  EXPECT_NE(out.find("Mismatch between filename and contained uuid: " + kB + ".json vs. " + kC), std::string::npos);
  EXPECT_EQ(program.ExitStatus(), -1);
}

}  // namespace
}  // namespace appsteward::testing
