// The process that runs a domain, and its supervision. vmrunner starts each domain process with
// posix_spawn (no copy of vmrunner's memory, however many domains it holds) in a session of its
// own, and watches it through a pidfd: the same way whether vmrunner started it or took it over
// from an earlier run of itself, since domain processes outlive vmrunner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/result.h"

namespace devkit {

// The argument that makes vmrunner's own program run as a placeholder domain process.
inline constexpr const char* kPlaceholderArgument = "--run-as-placeholder-domain";
// How long a domain process has to end after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kProcessStopGrace{3000};

// A running domain process as vmrunner holds it.
struct DomainProcess {
  pid_t pid = 0;           // 0: none
  int pidfd = -1;          // readable once the process has ended
  uint64_t startTime = 0;  // in clock ticks after boot, as /proc/<pid>/stat gives it
  bool child = false;      // started by this run of vmrunner, so it is reaped here
};

// When vmrunner was started as a placeholder (argv[1] is kPlaceholderArgument), runs as one
// for good: named argv[0], it waits until a signal ends it. Otherwise returns.
void RunPlaceholderIfAsked(int argc, char** argv);

// A program to start as a domain process (or as a trial of the emulator).
struct SpawnRequest {
  std::string path;
  std::vector<std::string> args;      // argv[0] first
  std::vector<int> passFds;           // become descriptors 3, 4, ... of the new process
  int outputFd = -1;                  // its standard output and error; -1: /dev/null
  std::vector<std::string> extraEnv;  // "NAME=value", added to vmrunner's environment
};
types::Result<DomainProcess> Spawn(const SpawnRequest& request);

// Starts the placeholder for domain `name` ("dom-<name>", cut to the 15 bytes of a process name).
types::Result<DomainProcess> StartPlaceholder(const std::string& name);

// Waits up to `limit` for the child to end: how it ended, or nullopt when it still runs.
std::optional<std::string> WaitForEnd(DomainProcess& process, std::chrono::milliseconds limit);

// Takes over the process `pid` that an earlier run started at `startTime`: an error when that
// process is gone (its pid gone, or reused by another process).
types::Result<DomainProcess> TakeOverProcess(pid_t pid, uint64_t startTime);

// The start time of process `pid`, or nullopt when there is no such process.
std::optional<uint64_t> ProcessStartTime(pid_t pid);

// After its pidfd turned readable: reaps the process when it is vmrunner's child and tells how it
// ended ("exited with status 3", "killed by signal 9 (Killed)"); a process taken over "ended".
// Closes the pidfd.
std::string CollectEnded(DomainProcess& process);

// Asks the process to end (SIGTERM), kills it when it has not ended after `grace`, reaps it when
// it is a child, and closes its pidfd.
void EndProcess(DomainProcess& process, std::chrono::milliseconds grace = kProcessStopGrace);

// The process has ended (its pidfd is readable), without waiting.
bool HasEnded(const DomainProcess& process);

// Sends `signal` to the process through its pidfd; false when it could not be sent.
bool SignalProcess(const DomainProcess& process, int signal);

}  // namespace devkit
