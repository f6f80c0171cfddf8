// The single main loop of a reference sibling agent: the config watcher's lines go through the
// dispatcher to the agent's handlers, and lines of the agent's own background sources (finished
// downloads, ended child processes, interface changes) go to their handlers, one at a time, on
// the main thread that owns all agent state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devkit/agent.h"
#include "types/log.h"
#include "watch/handleconfigstatus.h"
#include "watch/queue.h"
#include "watch/waitforfile.h"
#include "watch/watchconfigstatus.h"

namespace devkit {

struct ConfigHandlers {
  watch::configCreateHandler create;
  watch::configModifyHandler modify;
  watch::configDeleteHandler remove;
  // Called once the config watcher's initial scan is complete ("R done").
  std::function<void()> initialScanDone;
};

class AgentLoop {
 public:
  explicit AgentLoop(AgentPaths paths);

  // A queue whose lines reach `handler` on the main thread. Threads that send on it must be
  // started after this call; the queue lives as long as the loop.
  watch::LineQueue& AddSource(std::function<void(const std::string& line)> handler);

  // Starts the config watcher and serves every queue for ever. The restart marker in the config
  // directory is answered with the agent's "restarted" marker.
  template <class Config, class Status>
  [[noreturn]] void Run(const ConfigHandlers& handlers) {
    serve(handlers, [this, &handlers](const std::string& line) {
      Config config;
      Status status;
      watch::ConfigRestartHandler restart = [this](bool done) { handleRestart(done); };
      watch::HandleConfigStatusEvent(line, paths_.configDir, paths_.statusDir, config, status, handlers.create,
                                     handlers.modify, handlers.remove, &restart);
    });
  }

  const AgentPaths& paths() const { return paths_; }

 private:
  [[noreturn]] void serve(const ConfigHandlers& handlers, const std::function<void(const std::string&)>& dispatch);
  void handleRestart(bool done);

  AgentPaths paths_;
  watch::QueueHub hub_;
  std::unique_ptr<watch::LineQueue> configChanges_;
  struct Source {
    std::unique_ptr<watch::LineQueue> queue;
    std::function<void(const std::string&)> handler;
  };
  std::vector<Source> sources_;
};

}  // namespace devkit
