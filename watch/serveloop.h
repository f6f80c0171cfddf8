// The serve loop every agent runs: its inputs, each a line source with the handler of its changes,
// served one change at a time to the end of the handler, on the caller's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "watch/dispatch.h"
#include "watch/eventloop.h"
#include "watch/loopmetrics.h"

namespace watch {

using ChangeHandler = std::function<void(const Change& change)>;

// The handler of a config directory's changes: dispatch to `handlers`.
template <class Config, class Status>
ChangeHandler ConfigDispatcher(std::string configDir, std::string statusDir, ConfigHandlers<Config, Status> handlers) {
  return [configDir = std::move(configDir), statusDir = std::move(statusDir), handlers = std::move(handlers)](
             const Change& change) { DispatchConfigChange(change, configDir, statusDir, handlers); };
}

// The handler of a status directory's changes: dispatch to `handlers`.
template <class Status>
ChangeHandler StatusDispatcher(std::string statusDir, StatusHandlers<Status> handlers) {
  return [statusDir = std::move(statusDir), handlers = std::move(handlers)](const Change& change) {
    DispatchStatusChange(change, statusDir, handlers);
  };
}

class ServeLoop {
 public:
  ServeLoop() = default;  // the event loop seeded from the system's random source
  explicit ServeLoop(uint64_t seed) : loop_(seed) {}
  ~ServeLoop();
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;

  // Serves `source` from now on, each of its changes to `handle`. The source lives at least as
  // long as the loop. `input` names it in the metrics (its directory).
  void Add(LineSource& source, ChangeHandler handle, std::string input = {});
  // Calls `handle` whenever `fd` is readable; the handler consumes what the descriptor holds. The
  // descriptor stays open at least as long as the loop.
  void AddDescriptor(int fd, std::function<void()> handle);

  // Serves changes, one at a time and each to the end of its handler, until `done()` holds after
  // one. False when the loop was stopped first. A turn is one change: from the first call on, the
  // thread's log lines are gathered and written at the end of each turn (types/log.h).
  bool ServeUntil(const std::function<bool()>& done);
  // Serves changes until the loop is stopped.
  void Serve() {
    ServeUntil([] { return false; });
  }

  // Under a service manager's watchdog: sends its keep-alive from this loop, as an input served
  // like any other, so that a handler that never returns stops the keep-alives and the manager
  // restarts the agent. `status` gives the one-line summary sent with them when it changed.
  // Without a watchdog nothing is added and the loop wakes no more often than before.
  void Supervise(std::function<std::string()> status);
  // Publishes the loop's metrics, and what `agentMetrics` adds, in kMetricsDir/<agent>.prom:
  // after a turn that served a change, at most once per kMetricsInterval, when the text changed.
  void PublishMetrics(std::string agent, std::string version,
                      std::function<void(types::metrics::Exposition&)> agentMetrics);

  // Tells the service manager that the start-up replay is done (READY=1 with the summary).
  void Ready();

  // Makes the loop return from serving; the one call that may come from another thread.
  void Stop() { loop_.Stop(); }

 private:
  void housekeepingDescriptor(int fd, std::function<void()> handle);

  EventLoop loop_;
  // By the id the event loop gives back; a deque, so that a handler may add an input.
  std::deque<ChangeHandler> handlers_;
  std::deque<std::unique_ptr<ReadableSource>> descriptors_;
  std::function<std::string()> status_;
  int keepAliveTimer_ = -1;
  std::unique_ptr<LoopMetrics> metrics_;
  std::vector<std::string> inputs_;
  std::vector<bool> housekeeping_;  // by id: the loop's own timers, which serve no change
};

}  // namespace watch
