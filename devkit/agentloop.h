// The single main loop of a reference sibling agent: the config watcher's changes go through
// dispatch to the agent's handler table, and the agent's own descriptors (finished downloads,
// ended child processes, interface changes) reach their handlers when readable, one at a time, on
// the one thread that owns all agent state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "devkit/agentcommon.h"
#include "watch/directorywatch.h"
#include "watch/serveloop.h"
#include "watch/waitforfile.h"

namespace devkit {

class AgentLoop {
 public:
  explicit AgentLoop(AgentPaths paths) : paths_(std::move(paths)) {}

  // Calls `handler` on the main loop whenever `fd` is readable; the handler consumes what the
  // descriptor holds. The descriptor stays open as long as the loop.
  void AddDescriptor(int fd, std::function<void()> handler) { loop_.AddDescriptor(fd, std::move(handler)); }

  // Starts the config watcher and serves it and every descriptor for ever. The restart marker in
  // the config directory is answered with the agent's "restarted" marker.
  template <class Config, class Status>
  [[noreturn]] void Run(watch::ConfigHandlers<Config, Status> handlers) {
    handlers.restart = [this] { handleRestart(); };
    serve(watch::ConfigDispatcher(paths_.configDir, paths_.statusDir, std::move(handlers)));
  }

  const AgentPaths& paths() const { return paths_; }
  // The line a service manager shows for the agent once it serves ("Serving" by default).
  void SetSummary(std::string summary) { summary_ = std::move(summary); }

 private:
  [[noreturn]] void serve(watch::ChangeHandler dispatch);
  void handleRestart();

  AgentPaths paths_;
  watch::ServeLoop loop_;
  std::string summary_ = "Serving";
};

}  // namespace devkit
