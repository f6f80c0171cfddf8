// Main loop of a reference sibling agent.
#include "devkit/agentloop.h"

#include "types/log.h"

namespace devkit {

void AgentLoop::handleRestart() {
  types::log::Logf("handleRestart(true)");
  watch::SignalRestarted(paths_.name);
}

void AgentLoop::serve(watch::ChangeHandler dispatch) {
  std::unique_ptr<watch::LineSource> configChanges = watch::WatchConfigStatus(paths_.configDir, paths_.statusDir);
  loop_.Add(*configChanges, std::move(dispatch));
  loop_.Serve();
  types::log::Fatalf("{}: the event loop stopped", paths_.name);
}

}  // namespace devkit
