// Directory watchers on Linux inotify: turn what a directory holds at start, and every later
// change, into change lines "M <name>", "D <name>" and "R done" sent on a LineQueue.
#pragma once

#include <memory>
#include <string>

#include "watch/queue.h"

namespace watch {

// Watches `configDir`; at start also reports as deleted each entry of `statusDir` that has no
// config entry of the same name. Runs until `stopFd` becomes readable (an eventfd), or for ever
// when it is -1. Fatal errors (inotify creation, adding or listing the directory) end the process.
void WatchConfigStatus(const std::string& configDir, const std::string& statusDir, LineQueue& fileChanges,
                       int stopFd = -1);

// Watches one directory of records published by another agent; no deletion pass.
void WatchStatus(const std::string& statusDir, LineQueue& fileChanges, int stopFd = -1);

// A watcher running on a background thread. The programs keep theirs for the life of the
// process; destroying one (as tests do) stops its threads and waits for them.
class BackgroundWatcher {
 public:
  virtual ~BackgroundWatcher() = default;
};
std::unique_ptr<BackgroundWatcher> StartWatchConfigStatus(const std::string& configDir,
                                                          const std::string& statusDir, LineQueue& fileChanges);
std::unique_ptr<BackgroundWatcher> StartWatchStatus(const std::string& statusDir, LineQueue& fileChanges);

}  // namespace watch
