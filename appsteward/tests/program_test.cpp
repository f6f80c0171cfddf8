// The appsteward program as a whole, started in the tests' private namespace with scripted
// sibling doubles: the restart chain, the imgcheck phase, an instance through its life, a fetch
// failure, and configs that cannot be served.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "appsteward/agenttest.h"
#include "appsteward/dirs.h"
#include "appsteward/tests/siblings.h"
#include "tests/support/breakablefs.h"
#include "types/dirs.h"
#include "types/log.h"
#include "types/recordfile.h"

namespace appsteward::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kA = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kB = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
const std::string kC = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";

// The built appsteward, run as a child process with its output in a file.
class Program {
 public:
  explicit Program(std::vector<std::string> args = {}) : args_(std::move(args)) {}
  ~Program() { Stop(); }

  void Start() {
    std::vector<char*> argv{const_cast<char*>(APPSTEWARD_BINARY)};
    for (std::string& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out = ::open(kOutput, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
  }
  // The exit status once it has ended, or -1 while it runs.
  int ExitStatus() {
    if (exited_) return status_;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return -1;
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  void Stop() {
    if (pid_ > 0 && ExitStatus() < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }
  static std::string Output() { return ReadFile(kOutput); }
  pid_t pid() const { return pid_; }

 private:
  static constexpr char kOutput[] = "/run/appsteward-program-test.out";
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

void WriteConfig(const types::AppInstanceConfig& config) {
  ASSERT_TRUE(types::WriteFileAtomic(std::string(kConfigDir) + "/" + config.Key() + ".json", config.EncodeJson(),
                                     "cfgcourier")
                  .ok());
}

// The published status, when its file holds one.
std::optional<types::AppInstanceStatus> Published(const std::string& uuid) {
  types::Result<std::string> text = types::ReadRecordFile(StatusFilename(uuid));
  types::AppInstanceStatus s;
  if (!text || !s.DecodeJson(*text).ok()) return std::nullopt;
  return s;
}

// Record files (*.json) left in the siblings' config and status directories.
std::vector<std::string> SiblingRecords() {
  std::vector<std::string> left;
  for (const char* dir : {kFetcherConfigDir, kImgcheckConfigDir, kKeymintConfigDir, kNetweaverConfigDir,
                          kVmrunnerConfigDir, kFetcherStatusDir, kImgcheckStatusDir, kKeymintStatusDir,
                          kNetweaverStatusDir, kVmrunnerStatusDir}) {
    for (const std::string& name : ListDir(dir)) {
      if (name.size() > 5 && name.substr(name.size() - 5) == ".json") left.push_back(std::string(dir) + "/" + name);
    }
  }
  return left;
}

size_t At(const std::string& text, const std::string& what) {
  size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << "not in the output: " << what;
  return at;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* root : {"/var/tmp", "/run"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(root, ec)) fs::remove_all(e.path(), ec);
    }
    // The sibling doubles' own log lines (their watchers) go to a file of their own.
    types::log::SetOutputFd(::open(kSiblingLog, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
  }
  void TearDown() override {
    program.Stop();
    siblings.reset();
    if (HasFailure()) {
      std::fprintf(stderr, "---- appsteward output ----\n%s\n", Program::Output().c_str());
      std::fprintf(stderr, "---- sibling doubles ----\n%s\n", ReadFile(kSiblingLog).c_str());
    }
  }
  static constexpr char kSiblingLog[] = "/run/siblings-test.log";
  void StartAll() {
    siblings = std::make_unique<Siblings>();
    siblings->Start();
    program.Start();
    ASSERT_TRUE(WaitFor([] { return Program::Output().find("Handling all inputs\n") != std::string::npos; }));
  }
  types::AppInstanceConfig Config(const std::string& uuid, const std::string& version, const std::string& url,
                                  bool activate) {
    return MakeConfig({.uuid = uuid, .version = version, .images = {{url, "0123abcd", ""}}, .iids = {1},
                       .activate = activate, .underlays = 1});
  }

  std::unique_ptr<Siblings> siblings;
  Program program;
};

TEST_F(ProgramTest, AnInstanceFromConfigToRunningToStoppedToGone) {
  const std::string url = "https://images/app.qcow2";
  siblings = std::make_unique<Siblings>();
  siblings->Start();
  // Left from an earlier run: an imgcheck status and a config, both present at start.
  types::VerifyImageStatus old;
  old.Safename = "earlier.sha";
  old.State = types::SwStateVerified;
  ASSERT_TRUE(types::WriteFileAtomic(std::string(kImgcheckStatusDir) + "/earlier.sha.json", old.EncodeJson(), "t").ok());
  ASSERT_TRUE(types::PrepareDirectory(kConfigDir, true).ok());
  WriteConfig(Config(kA, "1", url, true));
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
  WriteConfig(Config(kA, "2", url, false));
  ASSERT_TRUE(WaitFor([&] {
    auto s = Published(kA);
    return s && !s->Activated && s->UUIDandVersion.Version == "2";
  }));
  EXPECT_EQ(Published(kA)->State, types::SwStateInstalled);
  EXPECT_FALSE(types::PathExists(ConfigFilename(kNetweaverConfigDir, kA)));
  EXPECT_TRUE(types::PathExists(ConfigFilename(kKeymintConfigDir, kA + ":1")));

  // Running again with the next version.
  WriteConfig(Config(kA, "3", url, true));
  ASSERT_TRUE(WaitFor([&] {
    auto s = Published(kA);
    return s && s->Activated && s->UUIDandVersion.Version == "3";
  }));

  // Deleted: its status goes, and nothing is left in any sibling directory.
  ::unlink((std::string(kConfigDir) + "/" + kA + ".json").c_str());
  EXPECT_TRUE(WaitFor([&] { return !types::PathExists(StatusFilename(kA)); }));
  EXPECT_TRUE(WaitFor([] {
    auto left = SiblingRecords();
    return left.size() == 1 && left[0] == std::string(kImgcheckStatusDir) + "/earlier.sha.json";
  })) << ::testing::PrintToString(SiblingRecords());
  EXPECT_EQ(program.ExitStatus(), -1);
}

// Killed and started again over its own files: an instance kept, one changed and one deleted
// while the agent was down, all on one shared image.
TEST_F(ProgramTest, ARestartKeepsControlOfEveryInstance) {
  const std::string url = "https://images/shared.qcow2";
  StartAll();
  for (const std::string& uuid : {kA, kB, kC}) WriteConfig(Config(uuid, "1", url, true));
  for (const std::string& uuid : {kA, kB, kC}) {
    ASSERT_TRUE(WaitFor([&] {
      auto s = Published(uuid);
      return s && s->Activated;
    })) << uuid;
  }
  const std::string fetcherConfig = ConfigFilename(kFetcherConfigDir, types::UrlToSafename(url, "0123abcd"));
  const uint64_t refCount = ReadRecord<types::FetcherConfig>(fetcherConfig).RefCount;
  program.Stop();  // SIGKILL

  // While it is down: B gets a new version that stops it, C's config goes.
  WriteConfig(Config(kB, "2", url, false));
  ::unlink((std::string(kConfigDir) + "/" + kC + ".json").c_str());
  Program again;
  again.Start();

  // C is taken apart: its status and every sibling record of it go.
  EXPECT_TRUE(WaitFor([&] { return !types::PathExists(StatusFilename(kC)); }));
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& path : SiblingRecords()) {
      if (path.find(kC) != std::string::npos) return false;
    }
    return true;
  })) << ::testing::PrintToString(SiblingRecords());
  // B runs no more, under version 2, with the references and the EID it held.
  ASSERT_TRUE(WaitFor([&] {
    auto s = Published(kB);
    return s && !s->Activated && s->UUIDandVersion.Version == "2" && s->State == types::SwStateInstalled;
  }));
  auto b = Published(kB);
  EXPECT_TRUE((*b->StorageStatusList)[0]->HasFetcherRef);
  EXPECT_TRUE((*b->StorageStatusList)[0]->HasImgcheckRef);
  EXPECT_TRUE((*b->EIDList)[0]->EID.present());
  EXPECT_FALSE(types::PathExists(ConfigFilename(kNetweaverConfigDir, kB)));
  // Nothing was asked twice: the shared image's count is still the first run's.
  EXPECT_EQ(ReadRecord<types::FetcherConfig>(fetcherConfig).RefCount, refCount);

  // A, kept through the restart, is deleted cleanly; the image stays for B, then goes with it.
  ::unlink((std::string(kConfigDir) + "/" + kA + ".json").c_str());
  EXPECT_TRUE(WaitFor([&] { return !types::PathExists(StatusFilename(kA)); }));
  EXPECT_TRUE(WaitFor([&] { return !types::PathExists(ConfigFilename(kKeymintConfigDir, kA + ":1")); }));
  EXPECT_TRUE(types::PathExists(fetcherConfig));
  ::unlink((std::string(kConfigDir) + "/" + kB + ".json").c_str());
  EXPECT_TRUE(WaitFor([&] { return !types::PathExists(StatusFilename(kB)); }));
  EXPECT_TRUE(WaitFor([] { return SiblingRecords().empty(); })) << ::testing::PrintToString(SiblingRecords());
  EXPECT_EQ(ListDir(kStatusDir), std::vector<std::string>{});
  EXPECT_EQ(again.ExitStatus(), -1);
}

// A config deleted while the agent was down is taken apart from what the siblings still hold:
// the deletion pass is served only after their first scans, so a domain that still runs keeps
// the instance's network and images until vmrunner reports it gone.
TEST_F(ProgramTest, AConfigDeletedWhileDownWaitsForWhatTheSiblingsStillHold) {
  const std::string url = "https://images/held.qcow2";
  StartAll();
  WriteConfig(Config(kA, "1", url, true));
  ASSERT_TRUE(WaitFor([&] {
    auto s = Published(kA);
    return s && s->Activated;
  }));
  program.Stop();    // SIGKILL
  siblings.reset();  // the siblings stop answering; their records stay
  ::unlink((std::string(kConfigDir) + "/" + kA + ".json").c_str());
  Program again;
  again.Start();

  ASSERT_TRUE(WaitFor([] { return !types::PathExists(ConfigFilename(kVmrunnerConfigDir, kA)); }));
  ASSERT_TRUE(WaitFor([] { return Program::Output().find("ReleaseUnclaimed done") != std::string::npos; }));
  const std::string safename = types::UrlToSafename(url, "0123abcd");
  EXPECT_TRUE(types::PathExists(ConfigFilename(kNetweaverConfigDir, kA)));
  EXPECT_TRUE(types::PathExists(ConfigFilename(kFetcherConfigDir, safename)));
  EXPECT_TRUE(types::PathExists(ConfigFilename(kImgcheckConfigDir, safename)));
  EXPECT_TRUE(types::PathExists(ConfigFilename(kKeymintConfigDir, kA + ":1")));
  EXPECT_TRUE(types::PathExists(StatusFilename(kA)));
  std::string out = Program::Output();
  EXPECT_LT(At(out, "Sibling status scans done; handling config"), At(out, "handleDelete({" + kA + " 1})"));
  EXPECT_EQ(again.ExitStatus(), -1);
}

// A full or read-only file system under the status directory ends the agent with the write's
// line and leaves every record whole; once the condition clears, a restart serves what was missed.
TEST_F(ProgramTest, AFullOrReadOnlyStatusFileSystemEndsTheAgentAndARestartConverges) {
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "full");
    TearDown();
    SetUp();
    ASSERT_TRUE(types::PrepareDirectory(kStatusDir, true).ok());
    testsupport::BreakableFileSystem statusFs(kStatusDir);
    ASSERT_TRUE(statusFs.Mounted());
    program = Program();
    StartAll();
    WriteConfig(Config(kA, "1", "https://images/a.qcow2", true));
    ASSERT_TRUE(WaitFor([&] {
      auto s = Published(kA);
      return s && s->Activated;
    }));
    const std::string before = ReadFile(StatusFilename(kA));

    ASSERT_TRUE(statusFs.Break(readOnly));
    WriteConfig(Config(kB, "1", "https://images/b.qcow2", true));
    ASSERT_TRUE(WaitFor([&] { return program.ExitStatus() >= 0; }));
    EXPECT_EQ(program.ExitStatus(), 1);
    EXPECT_NE(Program::Output().find(StatusFilename(kB) + "\n"), std::string::npos) << Program::Output();
    // Nothing half written: A's record is whole, B's absent, no temporary left.
    EXPECT_EQ(ReadFile(StatusFilename(kA)), before);
    EXPECT_FALSE(types::PathExists(StatusFilename(kB)));
    for (const std::string& name : ListDir(kStatusDir)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;

    ASSERT_TRUE(statusFs.Mend());
    Program again;
    again.Start();
    ASSERT_TRUE(WaitFor([&] {
      auto a = Published(kA);
      auto b = Published(kB);
      return a && a->Activated && b && b->Activated;
    }));
    // A's image was not asked for again.
    EXPECT_EQ(ReadRecord<types::FetcherConfig>(
                  ConfigFilename(kFetcherConfigDir, types::UrlToSafename("https://images/a.qcow2", "0123abcd")))
                  .RefCount,
              1u);
    EXPECT_EQ(again.ExitStatus(), -1);
    again.Stop();
    program.Stop();
    siblings.reset();
    ::umount(kStatusDir);
  }
}

TEST_F(ProgramTest, AFetchFailureIsShownInTheStatus) {
  StartAll();
  WriteConfig(Config(kB, "1", "https://images/fail/app.qcow2", true));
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
  ASSERT_TRUE(types::WriteFileAtomic(dir + "/" + kB + ".json", Config(kC, "1", "u/x", true).EncodeJson(),
                                     "cfgcourier").ok());
  types::AppInstanceConfig refused = Config(kC, "1", "https://images/x", true);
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
  WriteConfig(Config(good, "1", "https://images/good.qcow2", true));
  EXPECT_TRUE(WaitFor([&] {
    auto s = Published(good);
    return s && s->Activated;
  }));
  std::string out = Program::Output();
  EXPECT_NE(out.find("Mismatch between filename and contained uuid: " + kB + ".json vs. " + kC), std::string::npos);
  EXPECT_EQ(program.ExitStatus(), -1);
}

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
  EXPECT_NE(Program::Output().find("-v"), std::string::npos);
}

TEST_F(ProgramTest, PlantedDirectoriesAreRefusedAndStaleTemporariesRemoved) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string line;
  };
  const Case cases[] = {
      {"writable by others", [] { fs::create_directories(kKeymintConfigDir); ::chmod(kKeymintConfigDir, 0777); },
       std::string("refusing directory ") + kKeymintConfigDir + ": writable by group or others"},
      {"a symbolic link",
       [] {
         fs::create_directories("/var/tmp/elsewhere");
         fs::create_directories("/var/run/vmrunner");
         fs::create_symlink("/var/tmp/elsewhere", kVmrunnerStatusDir);
       },
       std::string("refusing directory ") + kVmrunnerStatusDir + ": it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.plant();
    Program refused;
    refused.Start();
    ASSERT_TRUE(WaitFor([&] { return refused.ExitStatus() >= 0; }));
    EXPECT_EQ(refused.ExitStatus(), 1);
    EXPECT_NE(Program::Output().find(c.line), std::string::npos) << Program::Output();
  }

  SetUp();
  const std::string inParent = "/var/tmp/fetcher/.tmp-appsteward-41-0";
  const std::string inDir = std::string(kStatusDir) + "/.tmp-appsteward-41-1";
  fs::create_directories(kStatusDir);
  fs::create_directories(kFetcherConfigDir);
  for (const std::string& path : {inParent, inDir}) ASSERT_TRUE(types::WriteFileAtomic(path, "{", "t").ok());
  StartAll();
  EXPECT_FALSE(types::PathExists(inParent));
  EXPECT_FALSE(types::PathExists(inDir));
}

TEST_F(ProgramTest, AMissingDeviceNetworkStatusDirectoryIsFatal) {
  program.Start();
  ASSERT_TRUE(WaitFor([&] { return program.ExitStatus() >= 0; }));
  EXPECT_EQ(program.ExitStatus(), 1);
  EXPECT_NE(Program::Output().find(kDeviceNetworkStatusDir), std::string::npos);
}

}  // namespace
}  // namespace appsteward::testing
