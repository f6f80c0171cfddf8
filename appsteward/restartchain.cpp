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

void handleNetweaverRestarted(Agent& /*agent*/) {
  Logf("handleNetweaverRestarted(true)\n");
  watch::SignalRestart("vmrunner");
}

}  // namespace appsteward
