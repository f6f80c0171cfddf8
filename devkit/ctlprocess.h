// The process behind an agent's lock file, as /proc tells it: which process holds the flock(2)
// on the file, whether that process really has the file open (a pid that the kernel gave to
// another process since is not the agent), whether it is stopped by a signal, and when it
// started. Nothing here takes or tests the lock itself: an agent starting at that moment must
// never find it held by stewardctl.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devkit/procstat.h"

namespace devkit::ctl {

// The pid that holds an flock(2) lock on the file (dev, ino), as the text of /proc/locks gives
// it; nullopt when no such lock is held. Waiters ("->" lines) hold nothing.
std::optional<pid_t> FlockHolder(std::string_view procLocks, dev_t dev, ino_t ino);

using devkit::ParseProcessStat;
using devkit::ProcessStat;

enum class Holder {
  kNone,       // no process holds the lock
  kRunning,    // the pid holds it and has the file open
  kPaused,     // ... and is stopped by a signal or a tracer
  kUnrelated,  // the lock is held, but the pid it was taken by no longer has the file open
  kUnknown,    // /proc would not tell (see `why`)
};

struct LockHolder {
  Holder holder = Holder::kNone;
  pid_t pid = 0;                       // the pid the lock was taken by; 0 for kNone
  std::optional<int64_t> startedUnix;  // kRunning, kPaused: when the process started
  std::string why;                     // kUnrelated, kUnknown: what was found
};

// Who holds the lock on the file that `lockFile` describes (stat(2) of the lock file).
// `procLocks` is the text of /proc/locks, read once for all the agents.
LockHolder FindLockHolder(const struct stat& lockFile, std::string_view procLocks);

// The text of /proc/locks, or the error in `error`.
std::string ReadProcLocks(std::string& error);

}  // namespace devkit::ctl
