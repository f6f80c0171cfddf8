// Main loop of a reference sibling agent.
#include "devkit/agentloop.h"

#include <utility>

namespace devkit {

AgentLoop::AgentLoop(AgentPaths paths)
    : paths_(std::move(paths)), configChanges_(std::make_unique<watch::LineQueue>(hub_)) {}

watch::LineQueue& AgentLoop::AddSource(std::function<void(const std::string&)> handler) {
  sources_.push_back({std::make_unique<watch::LineQueue>(hub_), std::move(handler)});
  return *sources_.back().queue;
}

void AgentLoop::handleRestart(bool done) {
  types::log::Logf("handleRestart({})", done);
  if (done) watch::SignalRestarted(paths_.name);
}

void AgentLoop::serve(const ConfigHandlers& handlers, const std::function<void(const std::string&)>& dispatch) {
  auto watcher = watch::StartWatchConfigStatus(paths_.configDir, paths_.statusDir, *configChanges_);
  std::vector<watch::LineQueue*> queues{configChanges_.get()};
  for (Source& s : sources_) queues.push_back(s.queue.get());
  for (;;) {
    std::optional<watch::QueueHub::Taken> taken = hub_.ReceiveAny(queues);
    if (!taken) types::log::Fatalf("{}: change queues closed", paths_.name);
    if (taken->index == 0) {
      dispatch(taken->line);
      if (taken->line == "R done" && handlers.initialScanDone) handlers.initialScanDone();
    } else {
      sources_[taken->index - 1].handler(taken->line);
    }
  }
}

}  // namespace devkit
