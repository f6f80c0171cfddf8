// What the serve loop itself counts (changes served per input, handler time, records written),
// what its watched directories met (files refused by reason, the watchers' overflows and
// rescans), and the metrics file it publishes with what the agent adds. The file is written
// atomically, only after a turn that served a change, at most once per kMetricsInterval, and only
// when its text changed: an idle agent is woken by nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "types/metrics.h"

namespace watch {

// Where every agent publishes its metrics file, <agent>.prom: the one directory that
// node_exporter's textfile collector is pointed at (--collector.textfile.directory).
inline constexpr const char* kMetricsDir = "/run/edgeagents/metrics";
// The shortest time between two writes of an agent's metrics file: a scrape every 15 s or more
// sees at most a few seconds' lag, and a busy agent spends one write per interval on it.
inline constexpr std::chrono::seconds kMetricsInterval{5};

// The bounds of the handler time histogram, in seconds: a typical handler takes tens of
// microseconds, key generation milliseconds, a start-up replay seconds.
inline constexpr std::array<double, 10> kHandlerSecondsBuckets = {0.0001, 0.0005, 0.001, 0.005, 0.01,
                                                                  0.05,   0.1,    0.5,   1,     5};

class LoopMetrics {
 public:
  LoopMetrics(std::string agent, std::string version, std::function<void(types::metrics::Exposition&)> agentMetrics);
  ~LoopMetrics();
  LoopMetrics(const LoopMetrics&) = delete;
  LoopMetrics& operator=(const LoopMetrics&) = delete;

  // The descriptor that becomes readable when the file is due; the loop calls Publish then.
  int TimerFd() const { return timer_; }
  // An input of the loop, named by its directory ("" for a descriptor of the agent's own).
  // `shown`: false for the loop's own timers, which are not counted.
  void AddInput(std::string name, bool shown);
  // One change of input `input` served in `took`; arms the write when none is due yet.
  void Served(size_t input, std::chrono::nanoseconds took);
  // Arms the write (as a served change does).
  void Due() { arm(); }
  // Writes the file when its text changed since the last write.
  void Publish();

  // The text the file holds after the next write.
  std::string Render() const;

 private:
  void arm();
  // What each watched directory met: refused files by reason, overflows and rescans.
  void renderInputCounts(types::metrics::Exposition& out) const;

  std::string agent_, version_, path_;
  std::function<void(types::metrics::Exposition&)> agentMetrics_;
  int64_t startTime_;
  std::vector<std::string> inputs_;
  std::vector<uint64_t> served_;
  std::vector<bool> shown_;
  std::array<uint64_t, kHandlerSecondsBuckets.size() + 1> handlerCounts_{};
  double handlerSeconds_ = 0;
  int timer_ = -1;
  bool armed_ = false;
  std::chrono::steady_clock::time_point lastWrite_{};
  std::string written_;
  bool failureLogged_ = false;
  uint64_t metricsWrites_ = 0;  // the metrics files are not records
};

}  // namespace watch
