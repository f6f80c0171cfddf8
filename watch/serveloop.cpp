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

ServeLoop::~ServeLoop() {
  if (keepAliveTimer_ >= 0) ::close(keepAliveTimer_);
}

void ServeLoop::Add(LineSource& source, ChangeHandler handle) {
  loop_.Add(source, handlers_.size());
  handlers_.push_back(std::move(handle));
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
    handlers_[taken->id](taken->change);
    if (done()) return true;
  }
}

}  // namespace watch

namespace watch {

void ServeLoop::Supervise(std::function<std::string()> status) {
  status_ = std::move(status);
  Supervision& supervision = Supervision::Get();
  std::optional<std::chrono::microseconds> interval = supervision.keepAliveInterval();
  if (!interval || keepAliveTimer_ >= 0) return;
  keepAliveTimer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (keepAliveTimer_ < 0) types::log::Fatalf("{}: timerfd_create", std::strerror(errno));
  const auto micros = interval->count();
  itimerspec every{};
  every.it_interval.tv_sec = static_cast<decltype(every.it_interval.tv_sec)>(micros / 1000000);
  every.it_interval.tv_nsec = static_cast<decltype(every.it_interval.tv_nsec)>(micros % 1000000 * 1000);
  every.it_value = every.it_interval;
  if (::timerfd_settime(keepAliveTimer_, 0, &every, nullptr) != 0) {
    types::log::Fatalf("{}: timerfd_settime", std::strerror(errno));
  }
  AddDescriptor(keepAliveTimer_, [this, &supervision] {
    uint64_t expirations = 0;
    while (::read(keepAliveTimer_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    supervision.KeepAlive(status_ ? status_() : std::string());
  });
  // The first keep-alive goes now: the watchdog runs from the agent's start.
  supervision.KeepAlive(status_ ? status_() : std::string());
}

void ServeLoop::Ready() { Supervision::Get().Ready(status_ ? status_() : std::string()); }

}  // namespace watch
