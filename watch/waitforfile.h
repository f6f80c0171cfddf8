// Restart markers: "/var/tmp/<agent>/config/restart" and "/var/run/<agent>/status/restarted".
#pragma once

#include <string>

namespace watch {

std::string RestartPath(const std::string& agent);    // "/var/tmp/<agent>/config/restart"
std::string RestartedPath(const std::string& agent);  // "/var/run/<agent>/status/restarted"

// Create the marker (mode 0600, never truncated); a failure is fatal.
void SignalRestart(const std::string& agent);
void SignalRestarted(const std::string& agent);
// Remove the marker when present; a failed removal is fatal.
void CleanupRestart(const std::string& agent);
void CleanupRestarted(const std::string& agent);

}  // namespace watch
