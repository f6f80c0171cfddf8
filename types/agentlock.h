// Start-up guard of an agent: a closed log reader cannot end it, and only one copy of it runs.
#pragma once

#include <string>
#include <string_view>

namespace types {

// The lock file's name inside the agent's run directory: not a record name (no ".json"), and the
// run directory is no watched directory.
std::string AgentLockPath(std::string_view agent, const std::string& runDir);

// Called first at start, before the agent touches any other file: ignores SIGPIPE (a log write
// to a reader that went away then fails with EPIPE and the line is dropped), prepares `runDir`
// and takes an exclusive flock(2) on its lock file, held for the life of the process. When
// another copy holds it, logs "<agent>: lock <path> is held by pid <pid>" and exits with status 1.
void StartAgentGuard(std::string_view agent, const std::string& runDir);

}  // namespace types
