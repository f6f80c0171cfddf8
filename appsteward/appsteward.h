// The appsteward program: the config handlers of its own config directory, the restart chain
// that releases keymint, netweaver and vmrunner in turn, and the main loop over its seven
// input directories.
#pragma once

#include <cstddef>
#include <string>

#include "appsteward/agent.h"
#include "types/instancebounds.h"
#include "types/record.h"

namespace appsteward {

// The bounds of an instance config's lists live with the records (types/instancebounds.h).
using types::kMaxInstanceListEntries;

// Config handlers for "/var/tmp/appsteward/config" against "/var/run/appsteward/status".
void handleCreate(Agent& agent, const std::string& statusFilename, types::KelConfig& configArg);
void handleModify(Agent& agent, const std::string& statusFilename, types::KelConfig& configArg,
                  types::KelStatus& statusArg);
void handleDelete(Agent& agent, const std::string& statusFilename, types::KelStatus& statusArg);

// Restart chain: keymint once our own marker and imgcheck's restarted marker are both seen,
// netweaver once keymint has restarted, vmrunner once netweaver has.
void handleConfigRestart(Agent& agent, bool done);
void handleImgcheckRestarted(Agent& agent, bool done);
void handleKeymintRestarted(bool done);
void handleNetweaverRestarted(bool done);

// The program, once main() has read its command line: start-up, the imgcheck phase, then the
// main loop for ever.
int Main();

}  // namespace appsteward
