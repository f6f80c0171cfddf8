// Main loop of a reference sibling agent.
#include "devkit/agentloop.h"

#include "types/log.h"

#ifndef BUILD_VERSION
#define BUILD_VERSION "unknown"
#endif

namespace devkit {

void AgentLoop::handleRestart() {
  types::log::Logf("handleRestart(true)");
  watch::SignalRestarted(paths_.name);
}

void AgentLoop::serve(watch::ChangeHandler dispatch) {
  std::unique_ptr<watch::LineSource> configChanges = watch::WatchConfigStatus(paths_.configDir, paths_.statusDir);
  bool replayed = false;
  loop_.Supervise([&] { return replayed ? summary_ : std::string("Replaying the configs"); });
  loop_.PublishMetrics(paths_.name, BUILD_VERSION, nullptr);
  loop_.Add(
      *configChanges,
      [&, dispatch = std::move(dispatch)](const watch::Change& change) {
        dispatch(change);
        if (change.op == watch::ChangeOp::kScanDone) {
          replayed = true;
          loop_.Ready();
        }
      },
      paths_.configDir);
  loop_.Serve();
  types::log::Fatalf("{}: the event loop stopped", paths_.name);
}

}  // namespace devkit
