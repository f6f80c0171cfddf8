// Churn drivers: each agent runs as its own process (in the caller's private mount namespace)
// while its client creates and deletes many records, round after round; after each round, once
// nothing is left and the agent has gone quiet, its resource figures are sampled from /proc.
// The benchmark and the test suite share them. Both drivers must run before any thread of the
// caller starts writing into the agents' directories, and they wipe /var/tmp and /run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "types/result.h"

namespace churn {

// What a process holds, from /proc/PID/status and /proc/PID/fd.
struct ProcessFigures {
  long rssKb = 0;   // VmRSS
  long hwmKb = 0;   // VmHWM, the peak so far
  long anonKb = 0;  // RssAnon: the part of VmRSS that is the process's own memory, not file pages
  int fds = 0;      // open file descriptors
  int threads = 0;
};

types::Result<ProcessFigures> SampleProcess(pid_t pid);

// An agent's figures once it has started and gone quiet, and after each round.
struct ChurnFigures {
  ProcessFigures atStart;
  std::vector<ProcessFigures> rounds;
};

struct Options {
  std::string binary;     // the agent's program
  size_t records = 1000;  // instances (appsteward) or EIDs (keymint) per round
  int rounds = 10;
  // The agent's standard output and error; the driver empties it at the start of each round, so
  // it holds the last round when something fails. Empty: /dev/null.
  std::string logPath;
  // A command the agent runs under, e.g. "valgrind --leak-check=full": started through /bin/sh,
  // and stopped with SIGTERM (so that it can write its report) instead of SIGKILL.
  std::string wrapper;
  // More of the agent's paths in each round, before everything is deleted. appsteward: each
  // two neighbouring instances share one image, and every fourth instance is deactivated by a
  // new config version. keymint: every status is moved to a new config version, and every fourth
  // identity is adopted once more under a second key from a config that brings it (certificate,
  // EID and signature).
  bool varied = true;
};

// appsteward with scripted siblings that answer at once: each round creates `records` instances
// (one image, one overlay, one underlay each) up to Activated, (see `varied`), then deletes them
// until no record of theirs is left in any directory. Gives the figures after each round.
types::Result<ChurnFigures> ChurnAppsteward(const Options& options);

// keymint as its only client drives it: each round writes `records` EIDConfigs, waits for their
// statuses, (see `varied`), deletes the configs and waits until no status is left.
types::Result<ChurnFigures> ChurnKeymint(const Options& options);

}  // namespace churn
