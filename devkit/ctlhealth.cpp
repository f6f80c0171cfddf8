// Reading and judging the device's health: the agents' lock files, markers and records, and the
// instance configs against appsteward's statuses.
#include "devkit/ctlhealth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "devkit/ctlprocess.h"
#include "devkit/ctlrecords.h"
#include "types/agentlock.h"
#include "types/dirs.h"
#include "types/recordfile.h"
#include "watch/waitforfile.h"

namespace devkit::ctl {
namespace {

// What an agent's restart markers say of it.
enum class Markers {
  kOwn,      // appsteward: it writes its own restart marker at start; nothing to answer
  kAnswers,  // it reports "restarted" once it has caught up after its start
  kNone,     // fetcher takes no part in the restart chain
};

struct AgentSpec {
  const char* name;
  Markers markers;
  std::vector<std::string> recordDirs;  // where it publishes its records
};

// The table is built once, on the first call. Its order is the order of DeviceHealth::agents, and
// so of the agents' problems too.
const std::vector<AgentSpec>& agentSpecs() {
  static const std::vector<AgentSpec> specs{
      {"appsteward", Markers::kOwn, {kStatusDir}},
      {"keymint", Markers::kAnswers, {kKeymintStatusDir}},
      {"fetcher", Markers::kNone, {kFetcherStatusDir}},
      {"imgcheck", Markers::kAnswers, {"/var/run/imgcheck/status"}},
      {"netweaver", Markers::kAnswers, {kNetweaverStatusDir, "/var/run/netweaver/DeviceNetworkStatus"}},
      {"vmrunner", Markers::kAnswers, {kVmrunnerStatusDir}},
  };
  return specs;
}

std::string runDirOf(const std::string& agent) { return "/var/run/" + agent; }

// The lock file's content, read without following a link or blocking; empty when it cannot be read.
types::AgentLockContent readLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  char text[types::kMaxAgentLockFileSize];
  ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  // A failed read gives n = -1 and is parsed as empty text, so the caller sees an empty content
  // rather than an error.
  return types::ParseAgentLock(std::string_view(text, n > 0 ? static_cast<size_t>(n) : 0));
}

// The run state of `agent` from its lock file; `procLocks` read once by the caller.
void readRun(AgentHealth& a, const std::string& procLocks, const std::string& procLocksError) {
  const std::string lockPath = types::AgentLockPath(a.name, runDirOf(a.name));
  struct stat st;
  // st serves twice: a failed stat separates "never started" from "cannot tell", and a filled st
  // is what FindLockHolder looks up in the lock table.
  if (::stat(lockPath.c_str(), &st) != 0) {
    // errno is kept at once, because CheckAgentDirectory and the string building below may
    // overwrite it.
    const int err = errno;
    if (err == ENOENT) {
      a.run = AgentRun::kNotStarted;
      a.problems.push_back(a.name + " has not started since boot: there is no " + lockPath);
    } else {
      // When the directory check fails too, its error is the one reported; the stat error is used
      // only when that check passes.
      types::Status readable = CheckAgentDirectory(runDirOf(a.name), a.name);
      a.run = AgentRun::kUnknown;
      a.problems.push_back("cannot tell whether " + a.name +
                           " runs: " + (readable ? types::SysErrorText("stat", lockPath, err) : readable.error().text));
    }
    return;
  }
  // Tested after the stat, so an agent without a lock file is reported as not started even when
  // the lock table could not be read.
  if (!procLocksError.empty()) {
    a.run = AgentRun::kUnknown;
    a.problems.push_back("cannot tell whether " + a.name + " runs: " + procLocksError);
    return;
  }
  LockHolder h = FindLockHolder(st, procLocks);
  // Only a running or paused holder goes on past this switch. The other cases return with one
  // problem recorded and with pid, startedUnix and version at their defaults.
  switch (h.holder) {
    case Holder::kNone:
      a.run = AgentRun::kStopped;
      a.problems.push_back(a.name + " is not running: no process holds " + lockPath);
      return;
    case Holder::kUnrelated:
      a.run = AgentRun::kStopped;
      a.problems.push_back(a.name + " is not running: " + h.why);
      return;
    case Holder::kUnknown:
      a.run = AgentRun::kUnknown;
      a.problems.push_back("cannot tell whether " + a.name + " runs: " + h.why);
      return;
    case Holder::kRunning:
    case Holder::kPaused:
      break;
  }
  a.run = h.holder == Holder::kPaused ? AgentRun::kPaused : AgentRun::kRunning;
  a.pid = h.pid;
  a.startedUnix = h.startedUnix;
  // The version counts only when the lock file names this holder: otherwise it is being written.
  types::AgentLockContent content = readLock(lockPath);
  // If the file names pid 412 while the lock is held by 977, the version stays empty instead of
  // showing another process's version.
  if (content.pid == std::to_string(h.pid)) a.version = content.version;
  // A paused agent is alive but still counts as a problem, so it makes the device unhealthy.
  if (a.run == AgentRun::kPaused) {
    a.problems.push_back(a.name + " is paused: pid " + std::to_string(h.pid) +
                         " is stopped by a signal and serves nothing (SIGCONT resumes it)");
  }
}

// The newest modification time of the *.json files in `dirs`; `readable` when any could be listed.
std::optional<types::Time> newestRecord(const std::vector<std::string>& dirs, bool& readable) {
  std::optional<types::Time> newest;
  readable = false;
  for (const std::string& dir : dirs) {
    types::Result<std::vector<std::string>> names = types::ListDirectory(dir);
    // A directory that cannot be listed is passed over; `readable` stays true if another one could
    // be. A listed but empty directory gives readable with no newest time.
    if (!names) continue;
    readable = true;
    for (const std::string& name : *names) {
      // Hidden files are skipped, and something must stand before the suffix: "a.json" has six
      // characters and passes, ".json" does not.
      if (name[0] == '.' || name.size() <= 5 || !name.ends_with(".json")) continue;
      struct stat st;
      // lstat does not follow links, so a symbolic link fails the S_ISREG test. A file removed
      // since the listing fails the lstat and is skipped as well.
      if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      types::Time written;
      written.unixSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
      written.nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
      // Pairs compare seconds first and nanoseconds only on a tie: (100, 5) is newer than (99,
      // 900).
      if (!newest || std::pair(written.unixSeconds, written.nanos) > std::pair(newest->unixSeconds, newest->nanos)) {
        newest = written;
      }
    }
  }
  return newest;
}

AgentHealth readAgent(const AgentSpec& spec, const std::string& procLocks, const std::string& procLocksError) {
  AgentHealth a;
  a.name = spec.name;
  // Must come before the marker test below, which depends on a.run.
  readRun(a, procLocks, procLocksError);
  a.newestRecord = newestRecord(spec.recordDirs, a.recordsReadable);
  a.restartMarker = types::PathExists(watch::RestartPath(a.name));
  a.restartedMarker = types::PathExists(watch::RestartedPath(a.name));
  const bool serving = a.run == AgentRun::kRunning || a.run == AgentRun::kPaused;
  // An agent that is not serving already has its problem from readRun, so a missing marker adds no
  // second one. For specs other than kAnswers the markers are recorded but not judged.
  if (spec.markers == Markers::kAnswers && serving && !a.restartedMarker) {
    a.problems.push_back(a.name + " has not reported restarted: it is catching up after its start, or the restart " +
                         "chain has not reached it yet");
  }
  return a;
}

// What is unanswered of one instance, if anything.
std::optional<Unanswered> unansweredOf(const Instance& inst) {
  Unanswered u;
  u.uuid = inst.uuid;
  // The config is preferred to the status for name and version; with neither at hand both stay
  // empty.
  u.displayName = inst.config ? inst.config->DisplayName : inst.status ? inst.status->DisplayName : "";
  u.version = inst.config   ? inst.config->UUIDandVersion.Version
              : inst.status ? inst.status->UUIDandVersion.Version
                            : "";
  if (inst.status) u.statusVersion = inst.status->UUIDandVersion.Version;
  // The order of these cases matters: an unreadable config is reported before an unreadable
  // status, and the "config was deleted" case is reached only when neither error is set.
  if (!inst.configError.empty()) {
    // appsteward cannot read it either: it will never answer it as it stands.
    u.reason = inst.configError;
    u.late = true;
  } else if (!inst.statusError.empty()) {
    u.reason = inst.statusError;
    u.late = true;
  } else if (inst.config && !inst.StatusIsCurrent()) {
    // With version 2 in the config and version 1 in the status, the reason reads "its status still
    // answers version 1". The entry is listed straight away, but becomes a problem only once
    // NotAnswering says so.
    u.ageSeconds = inst.configAgeSeconds;
    u.late = NotAnswering(inst);
    u.reason = inst.status ? "its status still answers version " + inst.status->UUIDandVersion.Version
                           : "no status published yet";
  } else if (!inst.config) {
    // `late` stays false here, so taking an instance apart does not by itself make the device
    // unhealthy.
    u.reason = "its config was deleted; appsteward is taking the instance apart";
  } else {
    return std::nullopt;
  }
  return u;
}

// Appends to d.problems, so it has to run after the agents were read to keep their problems first.
void readConfigs(DeviceHealth& d) {
  types::Result<std::vector<Instance>> instances = ReadInstances();
  if (!instances) {
    d.configsError = instances.error().text;
    d.problems.push_back("the instance configs cannot be read: " + d.configsError);
    return;
  }
  for (const Instance& inst : *instances) {
    // Both counts are taken before the skip below, so that answered instances are counted too.
    if (inst.HasConfigFile()) ++d.configs;
    if (inst.StatusIsCurrent()) ++d.answered;
    std::optional<Unanswered> u = unansweredOf(inst);
    if (!u) continue;
    // This text must be built before *u is moved into d.unanswered.
    if (u->late) {
      d.problems.push_back("appsteward has not answered " + (u->displayName.empty() ? "" : u->displayName + " ") +
                           u->uuid + ": " + u->reason);
    }
    d.unanswered.push_back(std::move(*u));
  }
}

}  // namespace

// There is no default label, so a compiler can warn when a new AgentRun value is not handled here;
// kUnknown leaves the switch for the final return.
std::string AgentRunName(AgentRun run) {
  switch (run) {
    case AgentRun::kRunning:
      return "running";
    case AgentRun::kPaused:
      return "paused";
    case AgentRun::kStopped:
      return "stopped";
    case AgentRun::kNotStarted:
      return "not-started";
    case AgentRun::kUnknown:
      break;
  }
  return "unknown";
}

DeviceHealth ReadDeviceHealth() {
  DeviceHealth d;
  d.nowUnix = static_cast<int64_t>(::time(nullptr));
  std::string procLocksError;
  // The lock table is read once, so that all agents are judged against the same snapshot. A
  // failure is not returned here: readRun turns it into a problem of each agent that has a lock
  // file.
  const std::string procLocks = ReadProcLocks(procLocksError);
  for (const AgentSpec& spec : agentSpecs()) {
    d.agents.push_back(readAgent(spec, procLocks, procLocksError));
    // Copied, not moved: the agent keeps its own list, and Healthy() looks only at the device's
    // list.
    for (const std::string& p : d.agents.back().problems) d.problems.push_back(p);
  }
  readConfigs(d);
  return d;
}

// Fills in only what readRun finds. newestRecord, recordsReadable and the two markers keep their
// defaults, and a missing "restarted" marker is not among the problems.
AgentHealth ReadAgentHealth(const std::string& agent) {
  AgentHealth a;
  a.name = agent;
  std::string procLocksError;
  const std::string procLocks = ReadProcLocks(procLocksError);
  readRun(a, procLocks, procLocksError);
  return a;
}

std::string AppstewardNotice() {
  AgentHealth a = ReadAgentHealth(kAppsteward);
  switch (a.run) {
    case AgentRun::kStopped:
    case AgentRun::kNotStarted:
      return "appsteward is not running: the states shown may be stale (stewardctl status tells more)";
    case AgentRun::kPaused:
      return "appsteward is paused (pid " + std::to_string(a.pid) +
             " is stopped by a signal): the states shown may be stale (stewardctl status tells more)";
    case AgentRun::kRunning:
    case AgentRun::kUnknown:
      break;
  }
  return "";
}

}  // namespace devkit::ctl
