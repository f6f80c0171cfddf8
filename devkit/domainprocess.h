// The placeholder process that stands for a running domain, and its supervision: one child
// process per domain, which ends when it is stopped or when vmrunner itself ends.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "types/result.h"

namespace devkit {

// Blocks SIGCHLD and gives a descriptor that is readable once a child has ended (a signalfd);
// a failure is fatal. Call it in main before any other thread starts.
int StartChildWatch();
// Consumes what the descriptor holds: the signals of ended children, which may be merged.
void DrainChildWatch(int fd);

// Starts the placeholder for domain `name`; gives its pid.
types::Result<pid_t> StartPlaceholder(const std::string& name);

// When `pid` has ended, reaps it and tells how ("exited with status 3", "killed by signal 9").
std::optional<std::string> ReapIfEnded(pid_t pid);

// Asks the process to end (SIGTERM), kills it after a grace period, and reaps it.
void StopPlaceholder(pid_t pid);

}  // namespace devkit
