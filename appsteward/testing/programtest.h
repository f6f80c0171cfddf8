// Test support for the tests of the appsteward program as a whole: the built program run as a
// child process in the tests' private namespace, the scripted sibling doubles beside it, and
// helpers that write configs and read what the program publishes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appsteward/testing/agenttest.h"
#include "tests/support/programs.h"
#include "tests/support/siblings.h"
#include "types/appinstancetypes.h"

namespace appsteward::testing {

// A third instance beside agenttest.h's kA and kB.
inline const std::string kC = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";

// The built appsteward, run as a child process with its output in a file.
class Program {
 public:
  explicit Program(std::vector<std::string> args = {}) : args_(std::move(args)) {}
  ~Program() { Stop(); }

  void Start();
  // The exit status once it has ended, or -1 while it runs.
  int ExitStatus();
  // SIGKILL, and reaped.
  void Stop();
  // What the last program started wrote to its standard output and standard error.
  static std::string Output();
  pid_t pid() const { return pid_; }

  static constexpr char kOutput[] = "/run/appsteward-program-test.out";

 private:
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

using testsupport::WaitFor;

// A config of one image with one overlay (IID 1) and one underlay.
types::AppInstanceConfig OneImageConfig(const std::string& uuid, const std::string& version, const std::string& url,
                                        bool activate);

// Writes the config into appsteward's config directory, as cfgcourier does.
void WriteConfig(const types::AppInstanceConfig& config);
// Removes the instance's config, as cfgcourier does when the instance goes.
void RemoveConfig(const std::string& uuid);

// The published status, when its file holds one.
std::optional<types::AppInstanceStatus> Published(const std::string& uuid);
// True once the instance's published status says it runs.
bool Running(const std::string& uuid);

// Record files (*.json) left in the siblings' config and status directories.
std::vector<std::string> SiblingRecords();

// Where `what` stands in `text`; a failure when it does not.
size_t At(const std::string& text, const std::string& what);

// Fresh /var/tmp and /run for each test, the program and the sibling doubles stopped after it,
// and their output shown when it failed.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the siblings, then the program, and waits until it handles all inputs.
  void StartAll();

  static constexpr char kSiblingLog[] = "/run/siblings-test.log";

  std::unique_ptr<Siblings> siblings;
  Program program;
};

}  // namespace appsteward::testing
