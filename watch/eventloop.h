// The one event loop of an agent: every input is a line source that offers one change line at a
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

namespace watch {

// An input of the loop. A source holds at most one line on offer and produces the next one only
// once the loop has taken it: nothing is buffered, dropped or merged on the way.
class LineSource {
 public:
  virtual ~LineSource() = default;

  // The descriptor whose readability can bring the next line; -1 when there is none.
  virtual int fd() const = 0;

  // Whether a line is on offer, producing one when it can be had without waiting. `readable`:
  // the loop has just seen fd() readable.
  bool Ready(bool readable) {
    if (!offer_) offer_ = produce(readable);
    return offer_.has_value();
  }
  // The line on offer (Ready was true); the next one is produced at a later Ready.
  std::string Take() {
    std::string line = std::move(*offer_);
    offer_.reset();
    return line;
  }

 protected:
  // The next line, or nullopt when none is to be had now. When `readable`, it reads what fd()
  // holds until a line comes or nothing is left, so that a drained descriptor never stays
  // readable with no line.
  virtual std::optional<std::string> produce(bool readable) = 0;

 private:
  std::optional<std::string> offer_;
};

// A source that offers `line` whenever its descriptor is readable. The handler of that line must
// consume what the descriptor holds (or the line comes again at once).
class ReadableSource final : public LineSource {
 public:
  ReadableSource(int fd, std::string line) : fd_(fd), line_(std::move(line)) {}
  int fd() const override { return fd_; }

 protected:
  std::optional<std::string> produce(bool readable) override {
    if (!readable) return std::nullopt;
    return line_;
  }

 private:
  int fd_;
  std::string line_;
};

class EventLoop {
 public:
  EventLoop();  // seeded from the system's random source
  explicit EventLoop(uint64_t seed);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves `source` from now on; its lines are given back with `id`. The source lives at least
  // as long as the loop.
  void Add(LineSource& source, size_t id);

  struct Taken {
    size_t id;
    std::string line;
  };
  // Waits until a source offers a line and takes it from one chosen uniformly at random among
  // those ready. nullopt once `timeout` has passed without a line, or once Stop was called.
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
  std::vector<size_t> ready_;   // indices of the sources with a line on offer
  std::mt19937_64 random_;
};

}  // namespace watch
