// The event loop: one epoll set over the sources' descriptors and a stop descriptor.
#include "watch/eventloop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "types/log.h"

namespace watch {
namespace {

using types::log::Fatalf;

// Waits with epoll and hands out one line per call from a randomly chosen source that has one. A
// descriptor is registered with its source's index as tag, so a report leads straight to that
// source's readable_ flag; the stop descriptor's tag is a value no index reaches. Next offers
// those flags to each source, then takes one line, and sources not picked keep theirs for a later
// call.
constexpr uint64_t kStopTag = std::numeric_limits<uint64_t>::max();
// Readiness reports taken from the kernel per wait; more ready descriptors are seen at the next.
constexpr int kMaxReportsPerWait = 64;

uint64_t systemSeed() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

}  // namespace

EventLoop::EventLoop() : EventLoop(systemSeed()) {}

EventLoop::EventLoop(uint64_t seed) : random_(seed) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) Fatalf("{}: epoll_create1", std::strerror(errno));
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) Fatalf("{}: eventfd", std::strerror(errno));
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopTag;
  // Level-triggered, and nothing reads stopFd_, so once Stop has written to it, it stays readable
  // for later waits too.
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &ev) != 0) Fatalf("{}: epoll_ctl", std::strerror(errno));
}

EventLoop::~EventLoop() {
  ::close(stopFd_);
  ::close(epollFd_);
}

void EventLoop::Add(LineSource& source, size_t id) {
  if (source.fd() >= 0) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    // The index this source is about to get; sources without a descriptor take a slot too, keeping
    // both vectors in step.
    ev.data.u64 = sources_.size();
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, source.fd(), &ev) != 0) Fatalf("{}: epoll_ctl", std::strerror(errno));
  }
  sources_.push_back({&source, id});
  readable_.push_back(0);
}

void EventLoop::Stop() {
  uint64_t one = 1;
  while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

int EventLoop::waitMs(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  if (!deadline) return -1;
  // Rounded up, so 0.4 ms left waits 1 ms instead of spinning at 0. A passed deadline gives 0, as
  // a negative value would wait forever.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::optional<EventLoop::Taken> EventLoop::Next(std::optional<std::chrono::milliseconds> timeout) {
  // The turn of the last change taken ends here: the log lines it gathered go out together,
  // before the wait.
  types::log::Flush();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  struct epoll_event reports[kMaxReportsPerWait];
  bool looked = false;  // the first wait only looks: a source may have a change without its descriptor
  for (;;) {
    int n = ::epoll_wait(epollFd_, reports, kMaxReportsPerWait, looked ? waitMs(deadline) : 0);
    if (n < 0) {
      if (errno != EINTR) Fatalf("{}: epoll_wait", std::strerror(errno));
      n = 0;
    }
    std::fill(readable_.begin(), readable_.end(), 0);
    for (int i = 0; i < n; ++i) {
      if (reports[i].data.u64 == kStopTag) return std::nullopt;
      readable_[reports[i].data.u64] = 1;
    }
    ready_.clear();
    for (size_t i = 0; i < sources_.size(); ++i) {
      if (sources_[i].source->Ready(readable_[i] != 0)) ready_.push_back(i);
    }
    if (!ready_.empty()) {
      size_t pick = ready_.size() == 1 ? 0 : std::uniform_int_distribution<size_t>(0, ready_.size() - 1)(random_);
      const Served& s = sources_[ready_[pick]];
      return Taken{s.id, s.source->Take()};
    }
    if (looked && deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
    looked = true;
  }
}

}  // namespace watch
