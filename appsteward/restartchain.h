// The restart chain that releases keymint, netweaver and vmrunner in turn: keymint once our own
// "restart" marker and imgcheck's "restarted" marker are both seen, netweaver once keymint has
// restarted, vmrunner once netweaver has and the records no instance claims are released (so
// that vmrunner's "restarted" says it has dealt with the domain configs removed then). Each but
// the last is the handler of one marker in the input table.
#pragma once

#include "appsteward/agent.h"

namespace appsteward {

// Our own "restart" marker, in our config directory.
void handleConfigRestart(Agent& agent);
// The siblings' "restarted" markers, in their status directories.
void handleImgcheckRestarted(Agent& agent);
void handleKeymintRestarted(Agent& agent);
void handleNetweaverRestarted(Agent& agent);
void handleVmrunnerRestarted(Agent& agent);
// Agent::ReleaseUnclaimed is done.
void handleUnclaimedReleased(Agent& agent);

}  // namespace appsteward
