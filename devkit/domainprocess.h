// The placeholder process that stands for a running domain, and its supervision: one child
// process per domain, which ends when it is stopped or when vmrunner itself ends.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "types/result.h"
#include "watch/queue.h"

namespace devkit {

// Blocks SIGCHLD (call in main before any thread starts, so every thread inherits the mask) and
// starts a thread that sends "child exited" on `exits` for each SIGCHLD.
void StartChildWatch(watch::LineQueue& exits);

// Starts the placeholder for domain `name`; gives its pid.
types::Result<pid_t> StartPlaceholder(const std::string& name);

// When `pid` has ended, reaps it and tells how ("exited with status 3", "killed by signal 9").
std::optional<std::string> ReapIfEnded(pid_t pid);

// Asks the process to end (SIGTERM), kills it after a grace period, and reaps it.
void StopPlaceholder(pid_t pid);

}  // namespace devkit
