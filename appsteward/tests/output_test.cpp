// What the appsteward program writes to standard output: the version and the usage text, and a
// log whose reader has gone.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "appsteward/fixeddirs.h"
#include "appsteward/testing/programtest.h"
#include "tests/support/agentrun.h"
#include "types/recordfile.h"

namespace appsteward::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(ProgramTest, VersionAndUnknownOptions) {
  Program version({"-v"});
  version.Start();
  ASSERT_TRUE(WaitFor([&] { return version.ExitStatus() >= 0; }));
  EXPECT_EQ(version.ExitStatus(), 0);
  EXPECT_EQ(Program::Output(), std::string(APPSTEWARD_BINARY) + ": " + BUILD_VERSION + "\n");
  EXPECT_FALSE(types::PathExists("/var/tmp/appsteward"));

  Program unknown({"-x"});
  unknown.Start();
  ASSERT_TRUE(WaitFor([&] { return unknown.ExitStatus() >= 0; }));
  EXPECT_EQ(unknown.ExitStatus(), 2);
  EXPECT_EQ(Program::Output(), "appsteward: unknown option -x\nTry 'appsteward --help'.\n");

  Program help({"--help"});
  help.Start();
  ASSERT_TRUE(WaitFor([&] { return help.ExitStatus() >= 0; }));
  EXPECT_EQ(help.ExitStatus(), 0);
  EXPECT_EQ(Program::Output().find("usage: appsteward [--help] [--version]\n"), 0u) << Program::Output();
}

// Every log line fails once the reader of standard output has gone: the agent still serves.
TEST_F(ProgramTest, AClosedLogReaderDoesNotEndIt) {
  siblings = std::make_unique<Siblings>();
  siblings->Start();
  pid_t agent = testsupport::SpawnAgent(APPSTEWARD_BINARY, "/run/appsteward-stderr.out", true);
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(WaitFor([] { return types::PathExists(kConfigDir); }));
  WriteConfig(OneImageConfig(kA, "1", "https://images/a.qcow2", true));
  EXPECT_TRUE(WaitFor([&] { return Running(kA); }, 20s));
  EXPECT_EQ(testsupport::WaitExit(agent, 0ms), -1) << ReadFile("/run/appsteward-stderr.out");
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
}

}  // namespace
}  // namespace appsteward::testing
