// The single main loop of a reference sibling agent: the config watcher's lines go through the
// dispatcher to the agent's handlers, and the agent's own descriptors (finished downloads, ended
// child processes, interface changes) reach their handlers when readable, one at a time, on the
// one thread that owns all agent state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devkit/agentcommon.h"
#include "types/log.h"
#include "watch/eventloop.h"
#include "watch/handleconfigstatus.h"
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

  // Calls `handler` on the main loop whenever `fd` is readable; the handler consumes what the
  // descriptor holds. The descriptor stays open as long as the loop.
  void AddDescriptor(int fd, std::function<void()> handler);

  // Starts the config watcher and serves it and every descriptor for ever. The restart marker in
  // the config directory is answered with the agent's "restarted" marker.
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
  struct Source {
    std::unique_ptr<watch::ReadableSource> source;
    std::function<void()> handler;
  };
  std::vector<Source> sources_;
};

}  // namespace devkit
