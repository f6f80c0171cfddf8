// The fixture of keymint's program tests: the built keymint started for real in the test's
// private mount namespace, with its output in a log file, and helpers that play its client
// (config files written by rename) and read what it publishes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/programs.h"
#include "tests/support/spawn.h"
#include "types/eidtypes.h"
#include "types/recordfile.h"

namespace keymint::testing {

namespace fs = std::filesystem;

inline constexpr char kConfigDir[] = "/var/tmp/keymint/config";
inline constexpr char kStatusDir[] = "/var/run/keymint/status";
inline constexpr char kLogPath[] = "/run/keymint-test.log";
inline constexpr char kUuid[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The whole file, or "" when there is none.
inline std::string readFile(const std::string& path) { return testsupport::ReadFile(path).value_or(""); }
using testsupport::WaitFor;

inline types::EIDConfig eidConfig(uint32_t iid, const std::string& version, bool allocate, bool exportPrivate) {
  types::EIDConfig c;
  c.UUIDandVersion.UUID = *types::ParseUuid(kUuid);
  c.UUIDandVersion.Version = version;
  c.DisplayName = "app-" + std::to_string(iid);
  c.IID = iid;
  c.Allocate = allocate;
  c.ExportPrivate = exportPrivate;
  return c;
}

inline std::string fileName(const types::EIDConfig& c) { return c.Key() + ".json"; }
inline std::string statusPath(const types::EIDConfig& c) { return std::string(kStatusDir) + "/" + fileName(c); }

class KeymintProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    fs::remove_all("/var/tmp/keymint");
    fs::remove_all("/var/run/keymint");
    fs::remove(kLogPath);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::umount(kStatusDir);  // only mounted by the write-failure test
    // In sanitizer builds keymint reports what it finds on its standard error, into the log.
    EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
    EXPECT_EQ(log().find("runtime error"), std::string::npos) << log();
  }

  // Starts keymint with its output in the log file.
  void start(std::vector<std::string> args = {}) {
    pid_ = spawn(args);
    ASSERT_GT(pid_, 0);
  }
  // Starts keymint and waits until its watcher has finished the initial scan.
  void startReady() {
    start();
    ASSERT_TRUE(WaitFor([&] { return log().find("Received restart <done> ignored") != std::string::npos; })) << log();
  }
  // Runs keymint to its end; gives the exit status.
  int run(std::vector<std::string> args) {
    pid_t pid = spawn(args);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits for the running keymint to end; its exit status, or -1 if it is still running.
  int waitExit() {
    int status = 0;
    bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::string log() const { return readFile(kLogPath); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  bool waitLogged(const std::string& text) const {
    return WaitFor([&] { return logged(text); });
  }

  // Writes a config file as the client does: a temporary beside the directory, then a rename.
  static void writeConfig(const std::string& name, const std::string& content) {
    std::string tmp = std::string("/var/tmp/keymint/.client-") + name;
    std::ofstream(tmp, std::ios::binary) << content;
    ASSERT_EQ(::rename(tmp.c_str(), (std::string(kConfigDir) + "/" + name).c_str()), 0);
  }
  static void writeConfig(const types::EIDConfig& c) { writeConfig(fileName(c), c.EncodeJson()); }

  static std::optional<types::EIDStatus> readStatus(const std::string& path) {
    types::Result<std::string> json = types::ReadRecordFile(path);
    if (!json) return std::nullopt;
    types::EIDStatus s;
    if (!s.DecodeJson(*json)) return std::nullopt;
    return s;
  }
  static std::optional<types::EIDStatus> waitStatus(const types::EIDConfig& c) {
    std::optional<types::EIDStatus> s;
    WaitFor([&] { return (s = readStatus(statusPath(c))).has_value(); });
    return s;
  }
  static void makeDirectories() {
    for (const char* d : {"/var/tmp/keymint", kConfigDir, "/var/run/keymint", kStatusDir}) ::mkdir(d, 0700);
  }

 private:
  // Every run of one test appends to the same log.
  static pid_t spawn(const std::vector<std::string>& args) {
    const int fd = ::open(kLogPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = testsupport::Spawn(KEYMINT_BINARY, args, fd, fd);
    if (fd >= 0) ::close(fd);
    return pid;
  }

 protected:
  pid_t pid_ = -1;  // killed at the end of the test
};

}  // namespace keymint::testing
