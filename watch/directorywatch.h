// Directory watchers on Linux inotify: line sources that turn what a directory holds at start,
// and every later change, into changes (an entry modified or deleted, the first scan done), one
// at a time, for the agent's event loop.
#pragma once

#include <memory>
#include <string>

#include "watch/eventloop.h"

namespace watch {

// Watches `configDir`; at start also reports as deleted each entry of `statusDir` that has no
// config entry of the same name. Changes, in order: the initial scan, the deletion pass, the end of
// the scan (kScanDone), then one change per kernel event. After the kernel dropped events, a
// rescan gives a modification for each entry now present, then a deletion for each name that is
// now missing and was reported present before or has a status entry. Creating the watch, adding
// or listing `configDir` fails fatally at once; listing `statusDir` fails fatally when the
// deletion pass comes.
std::unique_ptr<LineSource> WatchConfigStatus(const std::string& configDir, const std::string& statusDir);

// Watches one directory of records published by another agent; no deletion pass at start. The
// rescan after lost events reports, as above, the names that were reported present and are gone.
std::unique_ptr<LineSource> WatchStatus(const std::string& statusDir);

}  // namespace watch
