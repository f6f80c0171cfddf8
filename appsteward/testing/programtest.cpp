// Test support for the appsteward program tests.
#include "appsteward/testing/programtest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "appsteward/fixeddirs.h"
#include "tests/support/spawn.h"
#include "types/recordfile.h"
#include "types/testing/loghooks.h"

namespace appsteward::testing {

namespace fs = std::filesystem;

void Program::Start() {
  // Truncates the file, so Output shows only the latest start.
  int out = ::open(kOutput, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  pid_ = testsupport::Spawn(APPSTEWARD_BINARY, args_, out, out);
  ::close(out);
  ASSERT_GE(pid_, 0);
}

// Gives -1 while the program runs. A child can be waited for only once, so the result is
// remembered; death by a signal maps to 128 plus its number, for example 137 for SIGKILL.
int Program::ExitStatus() {
  if (exited_) return status_;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return -1;
  exited_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

void Program::Stop() {
  // The check on pid_ is essential: kill with -1 would signal every process it may reach. A
  // program that has already ended is left alone, so Stop can be called again.
  if (pid_ > 0 && ExitStatus() < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child has been reaped, so later calls must not wait for it again.
    exited_ = true;
  }
}

std::string Program::Output() { return ReadFile(kOutput); }

types::AppInstanceConfig OneImageConfig(const std::string& uuid, const std::string& version, const std::string& url,
                                        bool activate) {
  return MakeConfig({.uuid = uuid,
                     .version = version,
                     .images = {{url, "0123abcd", ""}},
                     .iids = {1},
                     .activate = activate,
                     .underlays = 1});
}

void WriteConfig(const types::AppInstanceConfig& config) {
  // Written atomically, so a program watching the directory cannot read a half-written config.
  // RemoveConfig builds the same path from the UUID, which relies on Key() being that text.
  ASSERT_TRUE(
      types::WriteFileAtomic(std::string(kConfigDir) + "/" + config.Key() + ".json", config.EncodeJson(), "cfgcourier")
          .ok());
}

void RemoveConfig(const std::string& uuid) {
  ASSERT_EQ(::unlink((std::string(kConfigDir) + "/" + uuid + ".json").c_str()), 0) << uuid;
}

std::optional<types::AppInstanceStatus> Published(const std::string& uuid) {
  types::Result<std::string> text = types::ReadRecordFile(StatusFilename(uuid));
  types::AppInstanceStatus s;
  // A missing, unreadable or undecodable record gives nullopt and no test failure, so callers can
  // poll until the status appears.
  if (!text || !s.DecodeJson(*text).ok()) return std::nullopt;
  return s;
}

bool Running(const std::string& uuid) {
  std::optional<types::AppInstanceStatus> s = Published(uuid);
  return s && s->Activated;
}

std::vector<std::string> SiblingRecords() {
  std::vector<std::string> left;
  for (const char* dir :
       {kFetcherConfigDir, kImgcheckConfigDir, kKeymintConfigDir, kNetweaverConfigDir, kVmrunnerConfigDir,
        kFetcherStatusDir, kImgcheckStatusDir, kKeymintStatusDir, kNetweaverStatusDir, kVmrunnerStatusDir}) {
    for (const std::string& name : ListDir(dir)) {
      // The length test comes first because size() - 5 would wrap around for shorter names and
      // make substr throw. A file named just .json is not counted.
      if (name.size() > 5 && name.substr(name.size() - 5) == ".json") left.push_back(std::string(dir) + "/" + name);
    }
  }
  return left;
}

size_t At(const std::string& text, const std::string& what) {
  size_t at = text.find(what);
  // Does not stop the test; when the text is missing the caller gets npos, which compares greater
  // than every real position.
  EXPECT_NE(at, std::string::npos) << "not in the output: " << what;
  return at;
}

void ProgramTest::SetUp() {
  for (const char* root : {"/var/tmp", "/run"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) fs::remove_all(e.path(), ec);
  }
  // The sibling doubles' own log lines (their watchers) go to a file of their own.
  types::log::SetOutputFd(::open(kSiblingLog, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
}

void ProgramTest::TearDown() {
  // The program stops before the siblings it talks to are destroyed, and before its output is read
  // for the failure report.
  program.Stop();
  siblings.reset();
  if (HasFailure()) {
    std::fprintf(stderr, "---- appsteward output ----\n%s\n", Program::Output().c_str());
    std::fprintf(stderr, "---- sibling doubles ----\n%s\n", ReadFile(kSiblingLog).c_str());
  }
}

void ProgramTest::StartAll() {
  siblings = std::make_unique<Siblings>();
  // The siblings are up before the program starts. The wait then holds the test back until the
  // program says it handles all inputs, so later changes meet a running program.
  siblings->Start();
  program.Start();
  ASSERT_TRUE(WaitFor([] { return Program::Output().find("Handling all inputs\n") != std::string::npos; }));
}

}  // namespace appsteward::testing
