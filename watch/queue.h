// Rendezvous queues of change lines: a sender waits until the main loop has taken its line.
// All queues of one main loop belong to one QueueHub, so the loop can wait on several at once
// and serve a ready one chosen uniformly at random.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace watch {

class QueueHub;

class LineQueue {
 public:
  explicit LineQueue(QueueHub& hub);
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Hands the line over and waits until a receiver has taken it. False when the hub is closed
  // (the line was not taken).
  bool Send(std::string line);
  // The same, but also gives up (false) once `stop` is set. Whoever sets `stop` then calls
  // WakeSenders, so that a sender already waiting sees it.
  bool Send(std::string line, const std::atomic<bool>& stop);
  void WakeSenders();
  // Waits for the next line of this queue alone; nullopt when the hub is closed.
  std::optional<std::string> Receive();
  // The same, but gives up with nullopt once `timeout` has passed without a line.
  std::optional<std::string> ReceiveFor(std::chrono::milliseconds timeout);

 private:
  friend class QueueHub;
  // A line on offer, on its sender's stack. `state` is also the word the sender sleeps on.
  enum : uint32_t { kOffered, kAsleep, kTaken, kNudged };
  struct Offer {
    std::string line;
    std::atomic<uint32_t> state{kOffered};  // changed under hub_.mutex_ only
  };
  bool send(std::string line, const std::atomic<bool>* stop);
  QueueHub& hub_;
  std::deque<Offer*> offers_;  // guarded by hub_.mutex_
};

class QueueHub {
 public:
  QueueHub();
  // Waits until one of `queues` has a line, takes it from a ready queue chosen uniformly at
  // random and reports which queue it came from. nullopt when the hub is closed.
  struct Taken {
    size_t index;
    std::string line;
  };
  std::optional<Taken> ReceiveAny(std::span<LineQueue* const> queues);
  // The same, but gives up with nullopt once `timeout` has passed without a line.
  std::optional<Taken> ReceiveAnyFor(std::span<LineQueue* const> queues, std::chrono::milliseconds timeout);
  // Wakes every waiting sender and receiver; every later Send and Receive fails at once.
  void Close();

 private:
  friend class LineQueue;
  std::optional<Taken> receive(std::span<LineQueue* const> queues,
                               std::optional<std::chrono::steady_clock::time_point> deadline);
  // mutex_ held, q has an offer. `sleeper`: the offer whose sender must be woken, or null.
  std::string takeFront(LineQueue& q, LineQueue::Offer** sleeper);
  // Wakes every sleeping sender (mutex_ held), so that each looks at its stop flag and the hub.
  void nudgeSleepers();
  std::mutex mutex_;
  std::condition_variable linesReady_;  // a sender offered a line
  std::vector<LineQueue::Offer*> sleepers_;  // offers whose sender sleeps on its own word
  bool closed_ = false;
  std::mt19937_64 random_;
  // Offers waiting in any queue of the hub: lets a receiver about to sleep spin on it briefly.
  std::atomic<size_t> pendingOffers_{0};
  // A receiver is waiting for lines: a sender's spin then pays; while the receiver serves a line,
  // it would most often run out before the receiver comes back.
  std::atomic<bool> receiverWaiting_{false};
  const bool spin_;  // more than one processor: a short spin beats a sleep and a wake-up
};

}  // namespace watch
