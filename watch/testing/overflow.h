// Test helper: overflowing the kernel's event queue of the watchers of a directory.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace watch::testing {

// The kernel's limit of events queued per inotify instance; 0 when it cannot be read.
long QueuedEventsLimit();

// Queues more events on `dir` than the kernel keeps, so that every watcher of `dir` whose reader
// is not draining its queue meanwhile (stopped, or busy) loses what comes next. The events are
// writes to two scratch files, removed again at the end (their removal is lost too). False when
// the limit is unknown or too large to reach quickly (nothing done), or a write failed.
bool OverflowEventQueue(const std::string& dir);

// Stops the child process `pid` (and waits until it is stopped), overflows the queue of `dir`,
// runs `meanwhile` (the changes whose events are to be lost), and lets the child go on. False when
// the queue could not be overflowed or the child could not be stopped; `meanwhile` runs anyway.
bool WhileOverflowed(pid_t pid, const std::string& dir, const std::function<void()>& meanwhile);

}  // namespace watch::testing
