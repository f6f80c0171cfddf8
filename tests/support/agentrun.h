// Starting an agent program beside the one a test already runs: a second copy, or one whose
// log reader has gone away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace testsupport {

// Starts `binary` (no arguments) with standard error appended to `outPath`. Standard output goes
// to the same file, or, with `closedReader`, into a pipe whose reading end is already closed.
pid_t SpawnAgent(const std::string& binary, const std::string& outPath, bool closedReader = false);

// The exit status of `pid` (128 + signal when killed), or -1 while it still runs after `limit`.
int WaitExit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace testsupport
