// The restart chain. A marker's handler runs only when its marker is found, so each logs "(true)"
// as the lines of the chain have always read.
#include "appsteward/restartchain.h"

#include "types/log.h"
#include "watch/waitforfile.h"

namespace appsteward {

using types::log::Logf;

void handleConfigRestart(Agent& agent) {
  Logf("handleConfigRestart(true)\n");
  agent.configRestarted = true;
  if (agent.imgcheckRestarted) watch::SignalRestart("keymint");
}

void handleImgcheckRestarted(Agent& agent) {
  Logf("handleImgcheckRestarted(true)\n");
  agent.imgcheckRestarted = true;
  if (agent.configRestarted) watch::SignalRestart("keymint");
}

void handleKeymintRestarted(Agent& /*agent*/) {
  Logf("handleKeymintRestarted(true)\n");
  watch::SignalRestart("netweaver");
}

void handleNetweaverRestarted(Agent& agent) {
  Logf("handleNetweaverRestarted(true)\n");
  agent.netweaverRestarted = true;
  if (agent.unclaimedReleased) watch::SignalRestart("vmrunner");
}

void handleUnclaimedReleased(Agent& agent) {
  agent.unclaimedReleased = true;
  if (agent.netweaverRestarted) watch::SignalRestart("vmrunner");
}

void handleVmrunnerRestarted(Agent& agent) {
  Logf("handleVmrunnerRestarted(true)\n");
  agent.VmrunnerRestarted();
}

}  // namespace appsteward
