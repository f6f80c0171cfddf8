// The health of the device as `stewardctl status` judges it: each agent running or not (the
// holder of its lock file, and whether that process lives), since when, its version, the age of
// its newest record and its restart markers; and whether appsteward has answered the newest
// version of every instance config.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/rfc3339.h"

namespace devkit::ctl {

enum class AgentRun {
  kRunning,
  kPaused,      // its process is stopped by a signal (SIGSTOP) or a tracer
  kStopped,     // it ran since boot, and no live process of it holds its lock now
  kNotStarted,  // no lock file: it has not started since boot (/run is emptied at boot)
  kUnknown,     // stewardctl may not look (permission), or /proc would not tell
};
// "running", "paused", "stopped", "not-started", "unknown".
std::string AgentRunName(AgentRun run);

struct AgentHealth {
  std::string name;
  AgentRun run = AgentRun::kUnknown;
  pid_t pid = 0;                            // running or paused
  std::optional<int64_t> startedUnix;       // running or paused: when its process started
  std::string version;                      // as the running agent wrote it in its lock file; empty: unknown
  std::optional<types::Time> newestRecord;  // when it last wrote the newest of its record files
  bool recordsReadable = false;             // its record directories could be listed
  bool restartMarker = false;               // /var/tmp/<agent>/config/restart is there
  bool restartedMarker = false;             // /var/run/<agent>/status/restarted is there
  std::vector<std::string> problems;        // why this agent makes the device unhealthy
};

// An instance config whose newest version appsteward has not answered (or a deleted config
// whose instance it is still taking apart).
struct Unanswered {
  std::string uuid, displayName;
  std::string version;                       // the config's (the status's when the config is gone)
  std::optional<std::string> statusVersion;  // what the status answers; nullopt without a status
  std::string reason;
  double ageSeconds = 0;  // since the config file was written; 0 when the config is gone
  bool late = false;      // unanswered past kAnswerWithinSeconds, or never answerable: unhealthy
};

struct DeviceHealth {
  int64_t nowUnix = 0;
  std::vector<AgentHealth> agents;  // appsteward, keymint, fetcher, imgcheck, netweaver, vmrunner
  std::string configsError;         // the configs could not be read
  size_t configs = 0;               // config files in appsteward's config directory
  size_t answered = 0;              // ... whose version the published status answers
  std::vector<Unanswered> unanswered;
  std::vector<std::string> problems;  // every reason the device is not healthy, agents' first

  bool Healthy() const { return problems.empty(); }
};

DeviceHealth ReadDeviceHealth();

// How one agent runs, for the notice of list and show.
AgentHealth ReadAgentHealth(const std::string& agent);

// For list and show: "appsteward is not running ...: the states shown may be stale", or empty
// when it runs (or when stewardctl cannot tell).
std::string AppstewardNotice();

}  // namespace devkit::ctl
