// keymint, the identity agent: answers each EIDConfig in its config directory with an EIDStatus
// of the same name in its status directory. The fixed names and the handlers the main loop
// passes to the dispatcher.
#pragma once

#include <string>

#include "types/eidtypes.h"
#include "types/metrics.h"

namespace keymint {

inline constexpr char kAgentName[] = "keymint";
inline constexpr char kConfigBaseDir[] = "/var/tmp/keymint";
inline constexpr char kConfigDir[] = "/var/tmp/keymint/config";
inline constexpr char kStatusBaseDir[] = "/var/run/keymint";
inline constexpr char kStatusDir[] = "/var/run/keymint/status";

// The program, once main() has read its command line: start-up, then the main loop.
int Main();

// Create: allocates (or adopts) the identity and writes its status once (handlecreate.cpp).
void handleCreate(const std::string& statusFilename, types::EIDConfig& config);
// Modify: moves the status to the new config version when the allocation request is unchanged.
void handleModify(const std::string& statusFilename, types::EIDConfig& config, types::EIDStatus& status);
// Delete: removes the status file.
void handleDelete(const std::string& statusFilename, types::EIDStatus& status);
// The EIDs this run published, and the creates that published none, as metrics (handlecreate.cpp).
void eidMetrics(types::metrics::Exposition& out);
// Restart marker seen: publish the "restarted" marker.
void handleRestart();

// Publishes the status by atomic replacement, mode 0644; a failure ends the program.
void writeEIDStatus(const types::EIDStatus& status, const std::string& statusFilename);

}  // namespace keymint
