// Start-up guard of an agent: a closed log reader cannot end it, and only one copy of it runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace types {

// The lock file's name inside the agent's run directory: not a record name (no ".json"), and the
// run directory is no watched directory.
std::string AgentLockPath(std::string_view agent, const std::string& runDir);

// The lock file holds two lines, the holder's pid and the version text of its build, so that
// who holds the lock, and which build it runs, is read where the lock is. Readers read at most
// this many bytes of it: a pid and a version text are far shorter.
inline constexpr size_t kMaxAgentLockFileSize = 1024;

// What a lock file says; empty fields where it says nothing (being written, or not a lock file).
struct AgentLockContent {
  std::string pid;
  std::string version;
};
AgentLockContent ParseAgentLock(std::string_view text);

// Called first at start, before the agent touches any other file: ignores SIGPIPE (a log write
// to a reader that went away then fails with EPIPE and the line is dropped), prepares `runDir`
// and takes an exclusive flock(2) on its lock file, held for the life of the process, then
// writes its pid and `version` into it. When another copy holds it, logs "<agent>: lock <path> is
// held by pid <pid>" and exits with status 1.
void StartAgentGuard(std::string_view agent, const std::string& runDir, std::string_view version);

}  // namespace types
