// Test support for tests that run the agents as programs: start and stop them, wait for what
// they publish, read and write record files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "types/result.h"

namespace testsupport {

// A program started with its output going to `logPath`; stopped (SIGTERM, then SIGKILL) and
// reaped when destroyed.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args, const std::string& logPath);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool running();  // not yet ended
  void Stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// One program of the whole stack: appsteward, keymint or a reference sibling agent.
struct StackAgent {
  std::string name, path;
  std::vector<std::string> args = {};
};
// vmrunner's option for stacks that need no real guests: its domains are placeholder processes.
inline const std::vector<std::string> kPlaceholderDomains{"--placeholder"};

// Starts `agents` in their order into `started`, each with its output in `logDir`/NAME.log.
// After netweaver it waits until the device network status is published (appsteward needs it
// when it starts), and at the end until appsteward has made its config directory. Gives "" once
// the stack is up, otherwise what went wrong: a program missing (the stack is always built, so
// that is a failure too) or one that did not come up.
std::string StartStack(const std::vector<StackAgent>& agents, const std::string& logDir,
                       std::vector<std::unique_ptr<Program>>& started);

// Polls `done` until it holds or `limit` passes; the last answer.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
// Creates the directory and its missing parents (mode 0700).
void MakeDirs(const std::string& path);
// Names in a directory (without . and ..), sorted.
std::vector<std::string> ListDir(const std::string& dir);

// Reads and decodes a record, or nullopt while the file is missing or incomplete.
template <class T>
std::optional<T> ReadRecord(const std::string& path) {
  std::optional<std::string> text = ReadFile(path);
  if (!text) return std::nullopt;
  T record;
  if (!record.DecodeJson(*text)) return std::nullopt;
  return record;
}

// Runs a program to its end with its standard input fed from `input`; gives its exit status and
// what it wrote to standard output and standard error.
struct RunResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};
RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& input = "");

// The lower-case SHA-256 hex of `content`.
std::string Sha256Hex(const std::string& content);

}  // namespace testsupport
