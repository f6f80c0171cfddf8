// What the appsteward program checks before it serves: the directories it uses (planted ones
// refused, stale temporaries removed), netweaver's device network status directory, and the lock
// that keeps a second copy out.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "appsteward/fixeddirs.h"
#include "appsteward/testing/programtest.h"
#include "tests/support/agentrun.h"
#include "tests/support/hostilefiles.h"
#include "types/dirs.h"
#include "types/recordfile.h"

namespace appsteward::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every directory appsteward uses, and every parent it writes its temporaries into, planted
// before the start as a symbolic link, owned by another user, or writable by group or others:
// the agent refuses to start with a line naming it, and nothing is made or removed through a link
// (the stale markers are removed only once the directories are trusted).
TEST_F(ProgramTest, PlantedDirectoriesAreRefusedAndStaleTemporariesRemoved) {
  const std::string elsewhere = "/var/tmp/elsewhere";
  // The link leads to what looks like an agent's directory with its markers.
  const std::vector<testsupport::PlantedDirectory> plants = testsupport::PlantedDirectories(elsewhere, [&] {
    fs::create_directories(elsewhere + "/config");
    for (const char* marker : {"/restart", "/restarted", "/config/restart"}) {
      ::close(::open((elsewhere + marker).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
  });
  std::vector<std::string> dirs;
  for (const char* dir : kOwnedDirs) {
    const std::string parent = fs::path(dir).parent_path();
    if (std::find(dirs.begin(), dirs.end(), parent) == dirs.end()) dirs.push_back(parent);
    dirs.push_back(dir);
  }
  dirs.push_back(kDeviceNetworkStatusDir);
  for (const std::string& dir : dirs) {
    for (const testsupport::PlantedDirectory& p : plants) {
      SCOPED_TRACE(dir + " " + p.what);
      SetUp();
      // netweaver's device status directory exists, unless it or its parent is the one planted.
      if (std::string(kDeviceNetworkStatusDir).rfind(dir, 0) != 0) fs::create_directories(kDeviceNetworkStatusDir);
      fs::create_directories(fs::path(dir).parent_path());
      p.plant(dir);
      Program refused;
      refused.Start();
      ASSERT_TRUE(WaitFor([&] { return refused.ExitStatus() >= 0; }));
      EXPECT_EQ(refused.ExitStatus(), 1);
      EXPECT_NE(Program::Output().find("refusing directory " + dir + ": " + p.reason + "\n"), std::string::npos)
          << Program::Output();
      if (fs::exists(elsewhere)) {
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(elsewhere)) left.push_back(e.path().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{elsewhere + "/config", elsewhere + "/config/restart",
                                                  elsewhere + "/restart", elsewhere + "/restarted"}))
            << "nothing made or removed through the link";
      }
    }
  }

  SetUp();
  const std::string inParent = "/var/tmp/fetcher/.tmp-appsteward-41-0";
  const std::string inDir = std::string(kStatusDir) + "/.tmp-appsteward-41-1";
  fs::create_directories(kStatusDir);
  fs::create_directories(kFetcherConfigDir);
  for (const std::string& path : {inParent, inDir}) ASSERT_TRUE(types::WriteFileAtomic(path, "{", "t").ok());
  // cfgcourier's directories are not ours: planted, they are not refused, but its marker is left.
  fs::create_directories(elsewhere + "/config");
  ::close(::open((elsewhere + "/config/restart").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  fs::create_symlink(elsewhere, kCfgcourierBaseDir);
  StartAll();
  EXPECT_FALSE(types::PathExists(inParent));
  EXPECT_FALSE(types::PathExists(inDir));
  EXPECT_TRUE(types::PathExists(elsewhere + "/config/restart"));
  EXPECT_NE(Program::Output().find("Leaving the restart marker of cfgcourier: refusing directory /var/tmp/cfgcourier: "
                                   "it is a symbolic link\n"),
            std::string::npos);
}

TEST_F(ProgramTest, AMissingDeviceNetworkStatusDirectoryIsFatal) {
  program.Start();
  ASSERT_TRUE(WaitFor([&] { return program.ExitStatus() >= 0; }));
  EXPECT_EQ(program.ExitStatus(), 1);
  EXPECT_NE(Program::Output().find(kDeviceNetworkStatusDir), std::string::npos);
}

// A second copy started beside a running one touches nothing of it: it exits 1 with a line naming
// the lock and the holder's pid, the first one's temporary in flight stays, and the first goes on
// serving alone.
TEST_F(ProgramTest, ASecondCopyExitsNamingTheLockAndItsHolder) {
  StartAll();
  const std::string inFlight = "/var/run/appsteward/" + types::TemporaryPrefix(kWriterName) + "inflight";
  ASSERT_TRUE(types::WriteFileAtomic(inFlight, "{}", "test").ok());
  const std::string secondOut = "/run/appsteward-second.out";
  pid_t second = testsupport::SpawnAgent(APPSTEWARD_BINARY, secondOut);
  const int status = testsupport::WaitExit(second, 20s);
  if (status < 0) {
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
  }
  EXPECT_EQ(status, 1) << ReadFile(secondOut);
  EXPECT_NE(ReadFile(secondOut).find("appsteward: lock /var/run/appsteward/appsteward.lock is held by pid " +
                                     std::to_string(program.pid()) + "\n"),
            std::string::npos)
      << ReadFile(secondOut);
  EXPECT_TRUE(types::PathExists(inFlight));

  WriteConfig(OneImageConfig(kA, "1", "https://images/a.qcow2", true));
  EXPECT_TRUE(WaitFor([&] { return Running(kA); }));
  EXPECT_EQ(program.ExitStatus(), -1);
}

}  // namespace
}  // namespace appsteward::testing
