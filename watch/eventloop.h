// The one event loop of an agent: every input is a line source that offers one change at a
// time; the loop waits with epoll on the sources' descriptors and serves one ready source,
// chosen uniformly at random among the ready ones. Everything runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "watch/change.h"

namespace watch {

// An input of the loop. A source holds at most one change on offer and produces the next one only
// once the loop has taken it: nothing is buffered, dropped or merged on the way.
class LineSource {
 public:
  virtual ~LineSource() = default;

  // The descriptor whose readability can bring the next change; -1 when there is none.
  virtual int fd() const = 0;

  // Whether a change is on offer, producing one when it can be had without waiting. `readable`:
  // the loop has just seen fd() readable.
  bool Ready(bool readable) {
    if (!offer_) offer_ = produce(readable);
    return offer_.has_value();
  }
  // The change on offer (Ready was true); the next one is produced at a later Ready.
  Change Take() {
    Change change = std::move(*offer_);
    offer_.reset();
    return change;
  }

 protected:
  // The next change, or nullopt when none is to be had now. When `readable`, it reads what fd()
  // holds until a change comes or nothing is left, so that a drained descriptor never stays
  // readable with no change.
  virtual std::optional<Change> produce(bool readable) = 0;

 private:
  std::optional<Change> offer_;
};

// A source that offers a kReadable change whenever its descriptor is readable. The handler of that
// change must consume what the descriptor holds (or the change comes again at once).
class ReadableSource final : public LineSource {
 public:
  explicit ReadableSource(int fd) : fd_(fd) {}
  int fd() const override { return fd_; }

 protected:
  std::optional<Change> produce(bool readable) override {
    if (!readable) return std::nullopt;
    return Change{ChangeOp::kReadable, {}};
  }

 private:
  int fd_;
};

class EventLoop {
 public:
  EventLoop();  // seeded from the system's random source
  explicit EventLoop(uint64_t seed);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves `source` from now on; its changes are given back with `id`. The source lives at least
  // as long as the loop.
  void Add(LineSource& source, size_t id);

  struct Taken {
    size_t id;
    Change change;
  };
  // Waits until a source offers a change and takes it from one chosen uniformly at random among
  // those ready. nullopt once `timeout` has passed without a change, or once Stop was called.
  // First writes the log lines gathered so far (the last turn's): nothing waits in the log while
  // the loop does.
  std::optional<Taken> Next(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Makes every later wait (and one under way) return nullopt. The one call that may come from
  // another thread.
  void Stop();

 private:
  struct Served {
    LineSource* source;
    size_t id;
  };
  int waitMs(std::optional<std::chrono::steady_clock::time_point> deadline) const;

  int epollFd_;
  int stopFd_;
  std::vector<Served> sources_;
  std::vector<char> readable_;  // per source: its descriptor was reported readable
  std::vector<size_t> ready_;   // indices of the sources with a change on offer
  std::mt19937_64 random_;
};

}  // namespace watch
