// The loop's metrics file: counted as the loop serves, rendered and written at most once per
// kMetricsInterval by a one-shot timer that only a served change arms.
#include "watch/loopmetrics.h"

#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "types/log.h"
#include "types/recordfile.h"
#include "watch/inputcounts.h"

namespace watch {

// Counts what an agent's loop serves and publishes the totals as a Prometheus text file. AddInput
// fixes the index that Served later counts under; Served updates the totals and arms a one-shot
// timer, and once that timer's descriptor turns readable, Publish renders everything and replaces
// the file if the text differs. The armed flag and the time of the last publish, shared by arm and
// Publish, keep the writes apart. The members carry no lock, so calls must not overlap; the
// per-directory counts come from CountsOf, which takes its own.
LoopMetrics::LoopMetrics(std::string agent, std::string version,
                         std::function<void(types::metrics::Exposition&)> agentMetrics)
    : agent_(std::move(agent)),
      version_(std::move(version)),
      path_(std::string(kMetricsDir) + "/" + agent_ + ".prom"),
      agentMetrics_(std::move(agentMetrics)),
      startTime_(static_cast<int64_t>(::time(nullptr))) {
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) types::log::Fatalf("{}: timerfd_create", std::strerror(errno));
}

LoopMetrics::~LoopMetrics() { ::close(timer_); }

// Grows three parallel vectors together, so an input's index is its position in the order of these
// calls. Served must be given that same index.
void LoopMetrics::AddInput(std::string name, bool shown) {
  inputs_.push_back(std::move(name));
  served_.push_back(0);
  shown_.push_back(shown);
}

void LoopMetrics::Served(size_t input, std::chrono::nanoseconds took) {
  // An index that was never added is skipped here, yet its time still enters the histogram below.
  if (input < served_.size()) ++served_[input];
  const double seconds = std::chrono::duration<double>(took).count();
  handlerSeconds_ += seconds;
  // Finds the first bound not below the time: 0.0003 s passes 0.0001 and stops at 0.0005, slot 1.
  // A time equal to a bound stays in that bound's slot, and one above 5 s lands in the extra last
  // slot, 10.
  size_t bucket = 0;
  while (bucket < kHandlerSecondsBuckets.size() && seconds > kHandlerSecondsBuckets[bucket]) ++bucket;
  ++handlerCounts_[bucket];
  arm();
}

// Does nothing while a write is pending, so a burst of changes shares one expiry. With the last
// publish 1.5 s ago the wait is 3.5 s, set as 3 s and 500000000 ns; with it 5 s or more ago, the
// timer fires almost at once.
void LoopMetrics::arm() {
  if (armed_) return;
  armed_ = true;
  const auto due = lastWrite_ + kMetricsInterval;
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - std::chrono::steady_clock::now());
  wait = std::max(wait, std::chrono::nanoseconds(1));  // a zero value would disarm the timer
  // The zeroed interval makes the timer fire once; the flags of 0 below make the wait relative.
  itimerspec once{};
  once.it_value.tv_sec = static_cast<decltype(once.it_value.tv_sec)>(wait.count() / 1000000000);
  once.it_value.tv_nsec = static_cast<decltype(once.it_value.tv_nsec)>(wait.count() % 1000000000);
  if (::timerfd_settime(timer_, 0, &once, nullptr) != 0)
    types::log::Fatalf("{}: timerfd_settime", std::strerror(errno));
}

std::string LoopMetrics::Render() const {
  types::metrics::Exposition out;
  const std::string_view agent = agent_;
  out.Family("edgeagents_build_info", "gauge", "The agent's version; the value is always 1.");
  out.Sample("edgeagents_build_info", {{"agent", agent}, {"version", version_}}, int64_t{1});
  out.Family("edgeagents_start_time_seconds", "gauge", "When the agent started, in seconds since the epoch.");
  out.Sample("edgeagents_start_time_seconds", {{"agent", agent}}, startTime_);
  out.Family("edgeagents_changes_served_total", "counter",
             "Changes served from each input of the agent's loop (a watched directory, or the agent's own "
             "descriptors).");
  // The agent's own descriptors count together, so that no series repeats.
  std::map<std::string_view, uint64_t> byInput;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    // Inputs of the same name add up: two unnamed descriptors with 3 and 4 changes give one sample
    // of 7. The map's keys are views into inputs_, which stays unchanged here.
    if (shown_[i]) byInput[inputs_[i].empty() ? std::string_view("descriptor") : inputs_[i]] += served_[i];
  }
  for (const auto& [input, served] : byInput) {
    out.Sample("edgeagents_changes_served_total", {{"agent", agent}, {"input", input}}, static_cast<int64_t>(served));
  }
  renderInputCounts(out);
  // Leaves out this object's own successful publishes; counted in, each write would alter the next
  // text and defeat the comparison in Publish.
  out.Family("edgeagents_records_written_total", "counter", "Record files the agent replaced atomically.");
  out.Sample("edgeagents_records_written_total", {{"agent", agent}},
             static_cast<int64_t>(types::RecordsWritten() - metricsWrites_));
  out.Family("edgeagents_handler_duration_seconds", "histogram", "Time the loop spent in one change's handler.");
  out.Histogram("edgeagents_handler_duration_seconds", {{"agent", agent}}, kHandlerSecondsBuckets.data(),
                handlerCounts_.data(), kHandlerSecondsBuckets.size(), handlerSeconds_);
  if (agentMetrics_) agentMetrics_(out);
  return out.text();
}

void LoopMetrics::renderInputCounts(types::metrics::Exposition& out) const {
  // Each watched directory once, in the order of the inputs; the agent's own descriptors have none.
  std::vector<std::string_view> dirs;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (shown_[i] && !inputs_[i].empty() && std::find(dirs.begin(), dirs.end(), inputs_[i]) == dirs.end()) {
      dirs.push_back(inputs_[i]);
    }
  }
  // Copied once per directory, so that the three families below agree with each other even if
  // counting goes on meanwhile.
  std::vector<InputCounts> counts;
  for (std::string_view dir : dirs) counts.push_back(CountsOf(dir));
  const std::string_view agent = agent_;
  out.Family("edgeagents_files_refused_total", "counter",
             "Record files of each watched directory dropped or refused, by reason: over a bound, hostile (a link, "
             "no regular file, a key that is no single file name), undecodable (or its key not its name), "
             "unreadable.");
  for (size_t d = 0; d < dirs.size(); ++d) {
    // Reasons with a zero count are written too, so each series exists before its first refusal.
    for (size_t r = 0; r < kRefusalReasons; ++r) {
      out.Sample("edgeagents_files_refused_total", {{"agent", agent}, {"input", dirs[d]}, {"reason", kRefusalNames[r]}},
                 static_cast<int64_t>(counts[d].refused[r]));
    }
  }
  out.Family("edgeagents_watch_overflows_total", "counter",
             "Times the kernel's event queue of a watched directory overflowed and events were lost.");
  for (size_t d = 0; d < dirs.size(); ++d) {
    out.Sample("edgeagents_watch_overflows_total", {{"agent", agent}, {"input", dirs[d]}},
               static_cast<int64_t>(counts[d].overflows));
  }
  out.Family("edgeagents_watch_rescans_total", "counter",
             "Rescans of a watched directory after lost events, which report what it holds now.");
  for (size_t d = 0; d < dirs.size(); ++d) {
    out.Sample("edgeagents_watch_rescans_total", {{"agent", agent}, {"input", dirs[d]}},
               static_cast<int64_t>(counts[d].rescans));
  }
}

void LoopMetrics::Publish() {
  uint64_t expirations = 0;
  // Reading resets the descriptor's readability, without which the loop would be woken again at
  // once. The descriptor is non-blocking, so a call before expiry ends here with EAGAIN instead of
  // waiting.
  while (::read(timer_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  // Both are set ahead of the early returns: the next served change can arm again, and a skipped
  // or failed write also waits out the interval.
  armed_ = false;
  lastWrite_ = std::chrono::steady_clock::now();
  // Where no package made the directory (a test, a development run), nothing is published.
  struct stat st;
  if (::stat(kMetricsDir, &st) != 0) return;
  std::string text = Render();
  if (text == written_) return;
  types::Status s = types::WriteFileAtomic(path_, text, agent_, 0644);
  if (!s) {
    // No metrics directory (no package installed it) or a full file system: said once.
    if (!failureLogged_) types::log::Warnf("Metrics not published: {}", s.error().text);
    // The saved text stays as it was, so a later Publish tries again even if nothing has changed
    // since.
    failureLogged_ = true;
    return;
  }
  // A success lets the next failure be logged again.
  failureLogged_ = false;
  ++metricsWrites_;
  written_ = std::move(text);
}

}  // namespace watch
