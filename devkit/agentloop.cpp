// Main loop of a reference sibling agent.
#include "devkit/agentloop.h"

#include <utility>

namespace devkit {

// Serves the config watcher and the agent's descriptors in turn on one thread. AddDescriptor must
// come before serve, which hands sources_ to the event loop once and then never returns.
AgentLoop::AgentLoop(AgentPaths paths) : paths_(std::move(paths)) {}

void AgentLoop::AddDescriptor(int fd, std::function<void()> handler) {
  sources_.push_back({std::make_unique<watch::ReadableSource>(fd, "readable"), std::move(handler)});
}

void AgentLoop::handleRestart(bool done) {
  types::log::Logf("handleRestart({})", done);
  if (done) watch::SignalRestarted(paths_.name);
}

void AgentLoop::serve(const ConfigHandlers& handlers, const std::function<void(const std::string&)>& dispatch) {
  std::unique_ptr<watch::LineSource> configChanges = watch::WatchConfigStatus(paths_.configDir, paths_.statusDir);
  watch::EventLoop loop;
  constexpr size_t kConfigChanges = 0;  // the descriptors follow, in the order they were added
  loop.Add(*configChanges, kConfigChanges);
  // Id 0 belongs to the watcher, so sources_[i] is added as i + 1 and looked up as id - 1: id 2
  // runs sources_[1].
  for (size_t i = 0; i < sources_.size(); ++i) loop.Add(*sources_[i].source, i + 1);
  for (;;) {
    std::optional<watch::EventLoop::Taken> taken = loop.Next();
    if (!taken) types::log::Fatalf("{}: the event loop stopped", paths_.name);
    if (taken->id == kConfigChanges) {
      dispatch(taken->line);
      // The line is dispatched first, so the callback runs after its handling.
      if (taken->line == "R done" && handlers.initialScanDone) handlers.initialScanDone();
    } else {
      sources_[taken->id - 1].handler();
    }
  }
}

}  // namespace devkit
