// The appsteward program as a whole, started in the tests' private namespace with scripted
// sibling doubles: the restart chain, the imgcheck phase, an instance through its life, a fetch
// failure, and configs that cannot be served.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "appsteward/testing/agenttest.h"
#include "appsteward/fixeddirs.h"
#include "tests/support/siblings.h"
#include "tests/support/agentrun.h"
#include "tests/support/breakablefs.h"
#include "tests/support/hostilefiles.h"
#include "types/dirs.h"
#include "types/testing/loghooks.h"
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
  // Which references B holds depends on whether the image was already checked when B was
  // installed (then it asks no download); the restart must keep whatever it held.
  const auto bBefore = Published(kB);
  ASSERT_TRUE(bBefore);
  const bool bHeldFetcher = (*bBefore->StorageStatusList)[0]->HasFetcherRef;
  const bool bHeldImgcheck = (*bBefore->StorageStatusList)[0]->HasImgcheckRef;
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
  EXPECT_EQ((*b->StorageStatusList)[0]->HasFetcherRef, bHeldFetcher);
  EXPECT_EQ((*b->StorageStatusList)[0]->HasImgcheckRef, bHeldImgcheck);
  EXPECT_TRUE(bHeldImgcheck);
  EXPECT_TRUE((*b->EIDList)[0]->EID.present());
  EXPECT_FALSE(types::PathExists(ConfigFilename(kNetweaverConfigDir, kB)));
  // Nothing was asked twice: the shared image's count is still the first run's.
  EXPECT_EQ(ReadRecord<types::FetcherConfig>(fetcherConfig).RefCount, refCount);

  // A, kept through the restart, is deleted cleanly; the image stays for B, then goes with it.
  ::unlink((std::string(kConfigDir) + "/" + kA + ".json").c_str());
  EXPECT_TRUE(WaitFor([&] { return !types::PathExists(StatusFilename(kA)); }));
  EXPECT_TRUE(WaitFor([&] { return !types::PathExists(ConfigFilename(kKeymintConfigDir, kA + ":1")); }));
  if (bHeldFetcher) {
    EXPECT_TRUE(types::PathExists(fetcherConfig));
  }
  EXPECT_TRUE(types::PathExists(ConfigFilename(kImgcheckConfigDir, types::UrlToSafename(url, "0123abcd"))));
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

// Every directory appsteward uses, and every parent it writes its temporaries into, planted
// before the start as a symbolic link, owned by another user, or writable by group or others:
// the agent refuses to start with a line naming it, and nothing is made or removed through a link
// (the stale markers are removed only once the directories are trusted).
TEST_F(ProgramTest, PlantedDirectoriesAreRefusedAndStaleTemporariesRemoved) {
  const std::string elsewhere = "/var/tmp/elsewhere";
  struct Plant {
    const char* what;
    std::function<void(const std::string& dir)> plant;
    std::string reason;
  };
  const Plant plants[] = {
      {"a symbolic link",
       [&](const std::string& dir) {
         fs::create_directories(elsewhere + "/config");
         for (const char* marker : {"/restart", "/restarted", "/config/restart"}) {
           ::close(::open((elsewhere + marker).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
         }
         fs::create_symlink(elsewhere, dir);
       },
       "it is a symbolic link"},
      {"writable by group",
       [](const std::string& dir) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0770);
       },
       "writable by group or others"},
      {"writable by others",
       [](const std::string& dir) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 01777);
       },
       "writable by group or others"},
      {"owned by another user",
       [](const std::string& dir) {
         fs::create_directory(dir);
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       "owned by uid 65534, not 0"},
  };
  std::vector<std::string> dirs;
  for (const char* dir : kOwnedDirs) {
    const std::string parent = fs::path(dir).parent_path();
    if (std::find(dirs.begin(), dirs.end(), parent) == dirs.end()) dirs.push_back(parent);
    dirs.push_back(dir);
  }
  dirs.push_back(kDeviceNetworkStatusDir);
  for (const std::string& dir : dirs) {
    for (const Plant& p : plants) {
      if (std::string(p.what) == "owned by another user" && ::geteuid() != 0) continue;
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

// The fields of a JSON object, without its braces.
std::string Inner(const std::string& object) { return object.substr(1, object.size() - 2); }

// The n-th UUID of the hostile-file tables.
std::string NthUuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// `json` (an object) with further fields.
std::string With(const std::string& json, const std::string& fields) {
  return json.substr(0, json.size() - 1) + (json.size() > 2 ? "," : "") + fields + "}";
}

template <class R>
std::string InstanceRecord(int n, const std::string& fields = "") {
  R r;
  r.UUIDandVersion.UUID = *types::ParseUuid(NthUuid(n));
  r.UUIDandVersion.Version = "1";
  return fields.empty() ? r.EncodeJson() : With(r.EncodeJson(), fields);
}

// One watched directory of the hostile-file table: its record files, what a valid one looks like,
// and how to see that the agent served the next valid one.
struct WatchedDir {
  std::string dir;
  std::function<std::string(int n)> file;      // the file name for the n-th record
  std::function<std::string(int n)> valid;     // a valid record that the agent serves
  std::function<void(int n)> place;            // places the n-th valid record (the probe)
  std::function<bool(int n)> served;           // the probe has been served
  std::vector<testsupport::HostileFile> only;  // the cases of this directory's record
};

// Files that a buggy or hostile peer could leave in each directory appsteward watches (its own
// config and status directories, every sibling's status directory and the device network status
// directory): each is logged, the agent goes on, nothing outside the agents' directories changes,
// and the next valid record of the same directory is served.
TEST_F(ProgramTest, HostileFilesInWatchedDirectoriesAreLoggedAndTheNextRecordIsServed) {
  using testsupport::JsonFile;
  const std::string bait = "/var/tmp/bait";
  fs::create_directories(bait);
  auto logged = [](const std::string& text) { return Program::Output().find(text) != std::string::npos; };
  auto writeRecord = [](const std::string& path, const std::string& json) {
    ASSERT_TRUE(types::WriteFileAtomic(path, json, "peer").ok()) << path;
  };
  auto statusDir = [&](std::string dir, std::function<std::string(int)> file, std::function<std::string(int)> valid,
                       std::string handler, std::function<std::string(int)> key,
                       std::vector<testsupport::HostileFile> only) {
    WatchedDir d{dir, file, valid, nullptr, nullptr, std::move(only)};
    d.place = [=](int n) { writeRecord(dir + "/" + file(n), valid(n)); };
    d.served = [=](int n) { return logged(handler + " for " + key(n) + "\n"); };
    return d;
  };
  auto uuidFile = [](int n) { return NthUuid(n) + ".json"; };
  auto imageFile = [](int n) { return "image-" + std::to_string(n) + ".sha.json"; };
  auto imageKey = [](int n) { return "image-" + std::to_string(n) + ".sha"; };
  auto imageRecord = [](int n) { return R"({"Safename":"image-)" + std::to_string(n) + R"(.sha","State":3})"; };
  auto fail = [](std::string text) { return std::vector<std::string>{std::move(text), "{path}"}; };

  std::vector<WatchedDir> dirs;
  // appsteward's own config directory: the probe is a config, served when its status appears.
  WatchedDir config{kConfigDir,
                    uuidFile,
                    [&](int n) { return Config(NthUuid(n), "1", "https://images/probe.qcow2", false).EncodeJson(); },
                    nullptr,
                    nullptr,
                    {}};
  config.place = [&, config](int n) { writeRecord(std::string(kConfigDir) + "/" + uuidFile(n), config.valid(n)); };
  config.served = [](int n) { return Published(NthUuid(n)).has_value(); };
  config.only = {
      JsonFile("a wrong type", uuidFile(1001), InstanceRecord<types::AppInstanceConfig>(1001, R"("Activate":"yes")"),
               fail("field Activate: cannot decode JSON string as bool")),
      JsonFile("a value out of range", uuidFile(1002),
               InstanceRecord<types::AppInstanceConfig>(1002, R"("StorageConfigList":[{"MaxSize":-1}])"),
               fail("field StorageConfigList[0].MaxSize: number -1 out of range for uint64")),
      JsonFile("an invalid UUID", uuidFile(1003),
               R"({"UUIDandVersion":{"UUID":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8"}})",
               fail("field UUIDandVersion.UUID: invalid UUID")),
      JsonFile("an invalid IP address", uuidFile(1004),
               InstanceRecord<types::AppInstanceConfig>(1004, R"("OverlayNetworkList":[{"EID":"fd00::1::2"}])"),
               fail("field OverlayNetworkList[0].EID: invalid IP address")),
      JsonFile("invalid Base64", uuidFile(1005),
               InstanceRecord<types::AppInstanceConfig>(1005, R"("OverlayNetworkList":[{"PemCert":"QUJD!A=="}])"),
               fail("field OverlayNetworkList[0].PemCert: illegal base64 data")),
      JsonFile("a name that does not match its content", uuidFile(1006), InstanceRecord<types::AppInstanceConfig>(1007),
               {"Mismatch between filename and contained uuid: {file} vs. " + NthUuid(1007)}),
      JsonFile("a huge list of images", uuidFile(1008),
               With(InstanceRecord<types::AppInstanceConfig>(1008),
                    Inner(testsupport::HugeArray("StorageConfigList", "{}", 3 << 20))),
               {"Refusing config " + NthUuid(1008) + ": ", " storage entries, more than 1024"}),
      JsonFile("a huge list of overlays", uuidFile(1009),
               With(InstanceRecord<types::AppInstanceConfig>(1009),
                    Inner(testsupport::HugeArray("OverlayNetworkList", "{}", 3 << 20))),
               {"Refusing config " + NthUuid(1009) + ": ", " overlay networks, more than 1024"}),
      JsonFile("an image name over 250 bytes", uuidFile(1010),
               InstanceRecord<types::AppInstanceConfig>(
                   1010, R"("StorageConfigList":[{"DownloadURL":")" + std::string(300, 'u') + R"("}])"),
               {"doInstall storage entry 1 refused: its image name is not a single path element", NthUuid(1010)}),
      JsonFile("an upper-case name", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8.json",
               Config("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "1", "u", false).EncodeJson(),
               {"Mismatch between filename and contained uuid: {file} vs. 6ba7b810-9dad-11d1-80b4-00c04fd430c8"}),
  };
  int digest = 1020;
  for (const char* sha : {"../../../../etc/x", "a/b", ".", ".."}) {
    config.only.push_back(JsonFile(
        std::string("a digest of ") + sha, uuidFile(digest),
        InstanceRecord<types::AppInstanceConfig>(
            digest,
            R"("StorageConfigList":[{"DownloadURL":"https://images/d","ImageSha256":")" + std::string(sha) + R"("}])"),
        // With a '/' the image's safe name (URL, '.', digest) is refused first.
        {"doInstall storage entry 1 refused: its image ", " is not a single path element", NthUuid(digest)}));
    ++digest;
  }
  dirs.push_back(config);

  // appsteward's own status directory, read when the config of the same name comes.
  WatchedDir status = config;
  status.dir = kStatusDir;
  status.only = {
      JsonFile("a wrong type", uuidFile(2001), InstanceRecord<types::AppInstanceStatus>(2001, R"("Activated":1)"),
               fail("field Activated: cannot decode JSON number as bool")),
      JsonFile("a value out of range", uuidFile(2002), InstanceRecord<types::AppInstanceStatus>(2002, R"("State":256)"),
               fail("field State: number 256 out of range")),
      JsonFile("an invalid time", uuidFile(2003),
               InstanceRecord<types::AppInstanceStatus>(2003, R"("ErrorTime":"2024-01-01T25:00:00Z")"),
               fail("field ErrorTime: invalid RFC 3339 time")),
      JsonFile("a name that does not match its content", uuidFile(2004), InstanceRecord<types::AppInstanceStatus>(2005),
               {"Mismatch between filename and contained uuid: {file} vs. " + NthUuid(2005)}),
  };
  dirs.push_back(status);

  dirs.push_back(statusDir(
      kFetcherStatusDir, imageFile, imageRecord, "handleFetcherStatusModify", imageKey,
      {
          JsonFile("a wrong type", imageFile(3001), R"({"Safename":5})",
                   fail("field Safename: cannot decode JSON number as string")),
          JsonFile("a value out of range", imageFile(3002), R"({"State":256})",
                   fail("field State: number 256 out of range")),
          JsonFile("an invalid time", imageFile(3003), R"({"ModTime":"2024-01-01"})",
                   fail("field ModTime: invalid RFC 3339 time")),
          JsonFile("a huge array where none belongs", imageFile(3004), testsupport::HugeArray("Unknown", "{}"),
                   {"handleFetcherStatusModify for \n"}),
          JsonFile("a key that leaves its directory", imageFile(3005), R"({"Safename":"../../../etc/x","State":3})",
                   {"handleFetcherStatusModify for ../../../etc/x"}),
          JsonFile("a key with a slash", imageFile(3006), R"({"Safename":"a/b","State":3})",
                   {"handleFetcherStatusModify for a/b"}),
          JsonFile("an empty key", imageFile(3007), R"({"Safename":"","State":3})",
                   {"handleFetcherStatusModify for \n"}),
      }));
  dirs.push_back(statusDir(kImgcheckStatusDir, imageFile, imageRecord, "handleVerifyImageStatusModify", imageKey,
                           {
                               JsonFile("a wrong type", imageFile(4001), R"({"PendingAdd":"no"})",
                                        fail("field PendingAdd: cannot decode JSON string as bool")),
                               JsonFile("a value out of range", imageFile(4002), R"({"RefCount":-5})",
                                        fail("field RefCount: number -5 out of range")),
                               JsonFile("an invalid time", imageFile(4003), R"({"LastErrTime":"yesterday"})",
                                        fail("field LastErrTime: invalid RFC 3339 time")),
                               JsonFile("a digest that leaves its directory", imageFile(4004),
                                        R"({"Safename":"image-4004.sha","ImageSha256":"../../../etc","State":4})",
                                        {"handleVerifyImageStatusModify for image-4004.sha"}),
                               JsonFile("a key of \".\"", imageFile(4005), R"({"Safename":".","State":4})",
                                        {"handleVerifyImageStatusModify for .\n"}),
                           }));
  auto eidFile = [](int n) { return NthUuid(n) + ":1.json"; };
  dirs.push_back(statusDir(
      kKeymintStatusDir, eidFile,
      [](int n) { return InstanceRecord<types::EIDStatus>(n, R"("IID":1,"EID":"fd00::1")"); }, "handleEIDStatusModify",
      [](int n) { return NthUuid(n) + ":1"; },
      {
          JsonFile("a value out of range", eidFile(5001), R"({"IID":4294967296})",
                   fail("field IID: number 4294967296 out of range")),
          JsonFile("an invalid UUID", eidFile(5002), R"({"UUIDandVersion":{"UUID":"urn:uuid:6ba7b810"}})",
                   fail("field UUIDandVersion.UUID: invalid UUID")),
          JsonFile("an invalid IP address", eidFile(5003), R"({"EID":"256.1.1.1"})",
                   fail("field EID: invalid IP address")),
          JsonFile("an invalid time", eidFile(5004), R"({"CreateTime":"2024-02-30T00:00:00Z"})",
                   fail("field CreateTime: invalid RFC 3339 time")),
          JsonFile("invalid Base64", eidFile(5005), R"({"PemCert":"QUJD!A=="})",
                   fail("field PemCert: illegal base64 data")),
          JsonFile("a wrong type", eidFile(5006), R"({"PemPublicKey":[1,2]})",
                   fail("field PemPublicKey: cannot decode JSON array as base64 string")),
      }));
  dirs.push_back(statusDir(
      kNetweaverStatusDir, uuidFile, [](int n) { return InstanceRecord<types::AppNetworkStatus>(n); },
      "handleAppNetworkStatusModify", NthUuid,
      {
          JsonFile("a wrong type", uuidFile(6001), R"({"OverlayNetworkList":{}})",
                   fail("field OverlayNetworkList: cannot decode JSON object as array")),
          JsonFile("a value out of range", uuidFile(6002), R"({"AppNum":9223372036854775808})", fail("field AppNum: ")),
          JsonFile("an invalid IP address", uuidFile(6003),
                   R"({"UnderlayNetworkList":[{"Mac":"x"}],"OverlayNetworkList":[{"EID":"::g"}]})",
                   fail("field OverlayNetworkList[0].EID: invalid IP address")),
          JsonFile("a huge array", uuidFile(6004), testsupport::HugeArray("OverlayNetworkList", "{}"),
                   {"handleAppNetworkStatusModify for 00000000-0000-0000-0000-000000000000"}),
      }));
  dirs.push_back(statusDir(
      kVmrunnerStatusDir, uuidFile, [](int n) { return InstanceRecord<types::DomainStatus>(n); },
      "handleDomainStatusModify", NthUuid,
      {
          JsonFile("a wrong type", uuidFile(7001), R"({"DomainId":"7"})",
                   fail("field DomainId: cannot decode JSON string as int64")),
          JsonFile("an invalid UUID", uuidFile(7002),
                   R"({"UUIDandVersion":{"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430c"}})",
                   fail("field UUIDandVersion.UUID: invalid UUID")),
          JsonFile("an invalid time", uuidFile(7003), R"({"LastErrTime":"2024-01-01T00:00:00+25:00"})",
                   fail("field LastErrTime: invalid RFC 3339 time")),
          JsonFile("a huge array", uuidFile(7004), testsupport::HugeArray("DiskStatusList", R"({"ReadOnly":true})"),
                   {"handleDomainStatusModify for 00000000-0000-0000-0000-000000000000"}),
          JsonFile("disk paths that leave their directories", uuidFile(7005),
                   InstanceRecord<types::DomainStatus>(
                       7005, R"("DiskStatusList":[{"ImageSha256":"../../x","FileLocation":"/etc/shadow",)"
                             R"("ActiveFileLocation":"../../etc"}])"),
                   {"handleDomainStatusModify for " + NthUuid(7005)}),
      }));
  // The device network status directory: only "global" is served; the probe rewrites it.
  auto globalJson = [](int n) {
    return R"({"UplinkStatus":[{"IfName":"eth0","Free":true,"Addrs":["10.0.0.)" + std::to_string(n % 250) + R"("]}]})";
  };
  WatchedDir device{kDeviceNetworkStatusDir,
                    [](int n) { return "device-" + std::to_string(n) + ".json"; },
                    globalJson,
                    nullptr,
                    nullptr,
                    {}};
  std::map<int, size_t> dnsBefore;
  auto countDns = [] {
    std::string out = Program::Output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("handleDNSModify done for global\n", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  device.place = [&, globalJson](int n) {
    dnsBefore[n] = countDns();
    writeRecord(std::string(kDeviceNetworkStatusDir) + "/global.json", globalJson(n));
  };
  device.served = [&](int n) { return countDns() > dnsBefore[n]; };
  device.only = {
      JsonFile("an invalid IP address", "device-8001.json",
               R"({"UplinkStatus":[{"IfName":"eth0","Addrs":["10.0.0.256"]}]})",
               fail("field UplinkStatus[0].Addrs[0]: invalid IP address")),
      JsonFile("a wrong type", "device-8002.json", R"({"UplinkStatus":[{"Free":"yes"}]})",
               fail("field UplinkStatus[0].Free: cannot decode JSON string as bool")),
      JsonFile("a huge array as global", "global.json", testsupport::HugeArray("UplinkStatus", R"({"IfName":"x"})"),
               {"handleDNSModify done for global"}),
  };
  dirs.push_back(device);

  // Every directory gets the common cases besides its own (their link targets are made now).
  int n = 0;
  for (WatchedDir& d : dirs) {
    const int first = 100 * (++n);
    std::vector<testsupport::HostileFile> common =
        testsupport::CommonHostileFiles(d.valid(first), bait, [&](int i) { return d.file(first + i); });
    if (d.dir == kStatusDir) {  // a dangling link is no status: the config is created
      std::erase_if(common, [](const auto& c) { return c.what == "a dangling symbolic link"; });
    }
    d.only.insert(d.only.begin(), common.begin(), common.end());
  }
  StartAll();
  const testsupport::Tree before = testsupport::SnapshotTree({"/var/tmp", "/run"});

  int probe = 9000;
  for (const WatchedDir& d : dirs) {
    for (const testsupport::HostileFile& c : d.only) {
      SCOPED_TRACE(d.dir + ": " + c.what);
      const std::string path = d.dir + "/" + c.file;
      c.plant(path);
      if (d.dir == kStatusDir) {  // its config comes: the status is read once the config passes its checks
        const std::string key = c.file.substr(0, c.file.size() - 5);
        types::Result<types::Uuid> u = types::ParseUuid(key);
        const bool instance = u && u->String() == key;
        writeRecord(std::string(kConfigDir) + "/" + c.file,
                    Config(instance ? key : NthUuid(2999), "1", "https://images/h.qcow2", false).EncodeJson());
      }
      d.place(++probe);
      // A record near the size bound with a million list entries takes about a second to decode
      // and take in (more under a sanitizer): bounded work, no hang.
      ASSERT_TRUE(WaitFor([&] { return d.served(probe); }, 60s)) << "the next valid record is not served";
      EXPECT_TRUE(testsupport::HasLineWith(Program::Output(), testsupport::FillIn(c.logged, path, c.file)))
          << ::testing::PrintToString(testsupport::FillIn(c.logged, path, c.file));
      ASSERT_EQ(program.ExitStatus(), -1);
    }
  }
  EXPECT_EQ(testsupport::ChangesOutside(
                before, testsupport::SnapshotTree({"/var/tmp", "/run"}),
                {"/var/tmp/appsteward", "/run/appsteward", "/var/tmp/keymint", "/run/keymint", "/var/tmp/netweaver",
                 "/run/netweaver", "/var/tmp/vmrunner", "/run/vmrunner", "/var/tmp/fetcher", "/run/fetcher",
                 "/var/tmp/imgcheck", "/run/imgcheck", "/run/appsteward-program-test.out", kSiblingLog}),
            std::vector<std::string>{});
}

// The siblings' config directories are read back at start: hostile files left there by a buggy
// or hostile process are logged and left alone, the valid record beside them is taken, and the
// agent starts and serves.
TEST_F(ProgramTest, HostileFilesInSiblingConfigDirectoriesAreLoggedAtStart) {
  using testsupport::JsonFile;
  const std::string bait = "/var/tmp/bait";
  fs::create_directories(bait);
  auto valid = [](auto record) { return record.EncodeJson(); };
  types::FetcherConfig fetcher;
  fetcher.Safename = "kept.sha";
  types::VerifyImageConfig imgcheck;
  imgcheck.Safename = "kept.sha";
  types::EIDConfig eid;
  eid.UUIDandVersion.UUID = *types::ParseUuid(NthUuid(1));
  eid.IID = 1;
  struct SiblingDir {
    std::string dir;
    std::string validFile, validJson;
    std::function<std::string(int)> file;
    std::vector<testsupport::HostileFile> only;
  };
  auto fail = [](std::string text) { return std::vector<std::string>{std::move(text)}; };
  auto image = [](int n) { return "image-" + std::to_string(n) + ".sha.json"; };
  auto uuidFile = [](int n) { return NthUuid(n) + ".json"; };
  std::vector<SiblingDir> dirs = {
      {kFetcherConfigDir,
       "kept.sha.json",
       valid(fetcher),
       image,
       {JsonFile("a key that leaves its directory", "x.json", R"({"Safename":"../../../etc/x"})",
                 fail("the record is for ../../../etc/x")),
        JsonFile("an empty key", "y.json", R"({"Safename":""})", fail("the record is for \n")),
        JsonFile("a value out of range", image(190), R"({"Safename":"image-190.sha","RefCount":-1})",
                 fail("field RefCount: number -1 out of range"))}},
      {kImgcheckConfigDir,
       "kept.sha.json",
       valid(imgcheck),
       image,
       {JsonFile("a key with a slash", "z.json", R"({"Safename":"a/b"})", fail("the record is for a/b")),
        JsonFile("invalid Base64", image(290), R"({"Safename":"image-290.sha","ImageSignature":"@"})",
                 fail("field ImageSignature: illegal base64 data"))}},
      {kKeymintConfigDir,
       NthUuid(1) + ":1.json",
       valid(eid),
       [](int n) { return NthUuid(n) + ":1.json"; },
       {JsonFile("a name that does not match its content", NthUuid(390) + ":1.json", valid(eid),
                 fail("the record is for " + NthUuid(1) + ":1"))}},
      {kNetweaverConfigDir,
       uuidFile(1),
       InstanceRecord<types::AppNetworkConfig>(1),
       uuidFile,
       {JsonFile("an invalid IP address", uuidFile(490),
                 InstanceRecord<types::AppNetworkConfig>(490, R"("OverlayNetworkList":[{"EID":"x"}])"),
                 fail("field OverlayNetworkList[0].EID: invalid IP address"))}},
      {kVmrunnerConfigDir,
       uuidFile(1),
       InstanceRecord<types::DomainConfig>(1),
       uuidFile,
       {JsonFile("a wrong type", uuidFile(590), InstanceRecord<types::DomainConfig>(590, R"("Memory":"1G")"),
                 fail("field Memory: cannot decode JSON string as int"))}},
  };
  int n = 0;
  for (SiblingDir& d : dirs) {
    fs::create_directories(d.dir);
    const int first = 100 * (++n);
    std::vector<testsupport::HostileFile> cases =
        testsupport::CommonHostileFiles(d.validJson, bait, [&](int i) { return d.file(first + i); });
    cases.insert(cases.end(), d.only.begin(), d.only.end());
    d.only = cases;
    for (const testsupport::HostileFile& c : d.only) c.plant(d.dir + "/" + c.file);
    ASSERT_TRUE(types::WriteFileAtomic(d.dir + "/" + d.validFile, d.validJson, "earlier").ok());
  }
  const testsupport::Tree before = testsupport::SnapshotTree({bait});
  StartAll();
  WriteConfig(Config(NthUuid(9999), "1", "https://images/after.qcow2", false));
  ASSERT_TRUE(WaitFor([] { return Published(NthUuid(9999)).has_value(); }));
  const std::string out = Program::Output();
  for (const SiblingDir& d : dirs) {
    EXPECT_NE(out.find("Read back 1 config records from " + d.dir + "\n"), std::string::npos) << d.dir;
    for (const testsupport::HostileFile& c : d.only) {
      SCOPED_TRACE(d.dir + ": " + c.what);
      const std::string path = d.dir + "/" + c.file;
      if (c.file[0] == '.') {  // a writer's temporary by its name: passed over
        EXPECT_EQ(out.find("Read back of " + path), std::string::npos);
        continue;
      }
      EXPECT_TRUE(testsupport::HasLineWith(out, {"Read back of " + path + " failed: ", c.logged[0]})) << c.logged[0];
    }
  }
  EXPECT_EQ(testsupport::SnapshotTree({bait}), before) << "the links' targets are untouched";
  EXPECT_EQ(program.ExitStatus(), -1);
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

  WriteConfig(Config(kA, "1", "https://images/a.qcow2", true));
  EXPECT_TRUE(WaitFor([&] {
    auto s = Published(kA);
    return s && s->Activated;
  }));
  EXPECT_EQ(program.ExitStatus(), -1);
}

// Every log line fails once the reader of standard output has gone: the agent still serves.
TEST_F(ProgramTest, AClosedLogReaderDoesNotEndIt) {
  siblings = std::make_unique<Siblings>();
  siblings->Start();
  pid_t agent = testsupport::SpawnAgent(APPSTEWARD_BINARY, "/run/appsteward-stderr.out", true);
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(WaitFor([] { return types::PathExists(kConfigDir); }));
  WriteConfig(Config(kA, "1", "https://images/a.qcow2", true));
  EXPECT_TRUE(WaitFor([&] {
    auto s = Published(kA);
    return s && s->Activated;
  }, 20s));
  EXPECT_EQ(testsupport::WaitExit(agent, 0ms), -1) << ReadFile("/run/appsteward-stderr.out");
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
}

}  // namespace
}  // namespace appsteward::testing
