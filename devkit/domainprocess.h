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
inline constexpr const char* kPlaceholderArgument = "--placeholder-domain";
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

// Starts the placeholder for domain `name` ("dom-<name>", cut to the 15 bytes of a process name).
types::Result<DomainProcess> StartPlaceholder(const std::string& name);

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

// The pidfds of the running domain processes in one descriptor, readable while one has ended.
class ProcessWatch {
 public:
  ProcessWatch();  // a failure is fatal
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  int fd() const { return epoll_; }
  void Add(int pidfd);
  void Remove(int pidfd);
  // The pidfds whose processes have ended.
  std::vector<int> Ended();

 private:
  int epoll_ = -1;
};

}  // namespace devkit
