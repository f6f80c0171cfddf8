// The serve loop: the event loop's next change, handed to the handler of its source.
#include "watch/serveloop.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "types/log.h"
#include "watch/supervision.h"

namespace watch {

// Couples each input to its handler through a numeric id, which is the input's position in
// handlers_, housekeeping_ and inputs_. Those three grow together by one entry per registration,
// and metrics_, once it exists, is told of the inputs in the same order. ServeUntil takes a change
// with its id from loop_, runs the handler at that position and times it unless the input is
// housekeeping. The keep-alive and metrics timers enter as housekeeping inputs, so they run on the
// serving thread between other handlers.
ServeLoop::~ServeLoop() {
  if (keepAliveTimer_ >= 0) ::close(keepAliveTimer_);
}

void ServeLoop::Add(LineSource& source, ChangeHandler handle, std::string input) {
  // The id is the size before the push: with two inputs present, the new one gets id 2 and its
  // handler lands in handlers_[2]. Pushing first would shift every id by one.
  loop_.Add(source, handlers_.size());
  handlers_.push_back(std::move(handle));
  housekeeping_.push_back(false);
  inputs_.push_back(std::move(input));
  if (metrics_) metrics_->AddInput(inputs_.back(), true);
}

void ServeLoop::AddDescriptor(int fd, std::function<void()> handle) {
  descriptors_.push_back(std::make_unique<ReadableSource>(fd));
  Add(*descriptors_.back(), [handle = std::move(handle)](const Change&) { handle(); });
}

bool ServeLoop::ServeUntil(const std::function<bool()>& done) {
  // Each turn's log lines wait until it ends (the next Next) or until it persists something.
  types::log::GatherThisThread();
  for (;;) {
    std::optional<EventLoop::Taken> taken = loop_.Next();
    if (!taken) return false;
    if (!metrics_ || housekeeping_[taken->id]) {
      handlers_[taken->id](taken->change);
    } else {
      const auto start = std::chrono::steady_clock::now();
      handlers_[taken->id](taken->change);
      metrics_->Served(taken->id, std::chrono::steady_clock::now() - start);
    }
    // Tested only after a handler has run, so a condition that already holds on entry still waits
    // for one change.
    if (done()) return true;
  }
}

}  // namespace watch

namespace watch {

void ServeLoop::Supervise(std::function<std::string()> status) {
  status_ = std::move(status);
  Supervision& supervision = Supervision::Get();
  std::optional<std::chrono::microseconds> interval = supervision.KeepAliveInterval();
  // A repeated call replaces the status function but keeps the running timer.
  if (!interval || keepAliveTimer_ >= 0) return;
  keepAliveTimer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (keepAliveTimer_ < 0) types::log::Fatalf("{}: timerfd_create", std::strerror(errno));
  const auto micros = interval->count();
  itimerspec every{};
  every.it_interval.tv_sec = static_cast<decltype(every.it_interval.tv_sec)>(micros / 1000000);
  // For 1500000 microseconds the timer gets 1 second and 500000000 nanoseconds.
  every.it_interval.tv_nsec = static_cast<decltype(every.it_interval.tv_nsec)>(micros % 1000000 * 1000);
  // A zero it_value would leave the timer disarmed, whatever the interval.
  every.it_value = every.it_interval;
  if (::timerfd_settime(keepAliveTimer_, 0, &every, nullptr) != 0) {
    types::log::Fatalf("{}: timerfd_settime", std::strerror(errno));
  }
  housekeepingDescriptor(keepAliveTimer_, [this, &supervision] {
    uint64_t expirations = 0;
    // Reading resets the expiration count; without it the descriptor would stay readable and wake
    // the loop again at once.
    while (::read(keepAliveTimer_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    supervision.KeepAlive(status_ ? status_() : std::string());
  });
  // The first keep-alive goes now: the watchdog runs from the agent's start.
  supervision.KeepAlive(status_ ? status_() : std::string());
}

void ServeLoop::housekeepingDescriptor(int fd, std::function<void()> handle) {
  descriptors_.push_back(std::make_unique<ReadableSource>(fd));
  loop_.Add(*descriptors_.back(), handlers_.size());
  handlers_.push_back([handle = std::move(handle)](const Change&) { handle(); });
  housekeeping_.push_back(true);
  inputs_.emplace_back();
  if (metrics_) metrics_->AddInput({}, false);
}

void ServeLoop::PublishMetrics(std::string agent, std::string version,
                               std::function<void(types::metrics::Exposition&)> agentMetrics) {
  if (metrics_) return;
  metrics_ = std::make_unique<LoopMetrics>(std::move(agent), std::move(version), std::move(agentMetrics));
  for (size_t i = 0; i < inputs_.size(); ++i) metrics_->AddInput(inputs_[i], !housekeeping_[i]);
  // Registered after the replay above, since housekeepingDescriptor reports this timer to metrics_
  // itself; the other order would count it twice.
  housekeepingDescriptor(metrics_->TimerFd(), [this] { metrics_->Publish(); });
  metrics_->Due();  // the first file, with what start-up did
}

void ServeLoop::Ready() { Supervision::Get().Ready(status_ ? status_() : std::string()); }

}  // namespace watch
