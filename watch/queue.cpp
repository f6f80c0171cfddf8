// Rendezvous queues: one mutex per hub guards every queue's offers, so a receiver can look at
// several queues at once and a sender learns under the same lock that its line was taken.
#include "watch/queue.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace watch {

LineQueue::LineQueue(QueueHub& hub) : hub_(hub) {}

bool LineQueue::Send(std::string line) { return send(std::move(line), nullptr); }

bool LineQueue::Send(std::string line, const std::atomic<bool>& stop) { return send(std::move(line), &stop); }

bool LineQueue::send(std::string line, const std::atomic<bool>* stop) {
  auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_acquire); };
  Offer offer{std::move(line)};
  std::unique_lock<std::mutex> lock(hub_.mutex_);
  if (hub_.closed_ || stopped()) return false;
  offers_.push_back(&offer);
  hub_.linesReady_.notify_all();
  hub_.lineTaken_.wait(lock, [&] { return offer.taken || hub_.closed_ || stopped(); });
  if (offer.taken) return true;
  // Given up: the offer lives on this stack frame, so it must leave the queue with us.
  offers_.erase(std::find(offers_.begin(), offers_.end(), &offer));
  return false;
}

void LineQueue::WakeSenders() {
  // Taking the mutex orders the caller's store to `stop` before any waiter's next check.
  std::lock_guard<std::mutex> lock(hub_.mutex_);
  hub_.lineTaken_.notify_all();
}

std::optional<std::string> LineQueue::Receive() {
  LineQueue* self = this;
  std::optional<QueueHub::Taken> taken = hub_.receive(std::span<LineQueue* const>(&self, 1), std::nullopt);
  if (!taken) return std::nullopt;
  return std::move(taken->line);
}

std::optional<std::string> LineQueue::ReceiveFor(std::chrono::milliseconds timeout) {
  LineQueue* self = this;
  std::optional<QueueHub::Taken> taken =
      hub_.receive(std::span<LineQueue* const>(&self, 1), std::chrono::steady_clock::now() + timeout);
  if (!taken) return std::nullopt;
  return std::move(taken->line);
}

QueueHub::QueueHub() : random_(std::random_device{}()) {}

std::optional<QueueHub::Taken> QueueHub::ReceiveAny(std::span<LineQueue* const> queues) {
  return receive(queues, std::nullopt);
}

std::optional<QueueHub::Taken> QueueHub::ReceiveAnyFor(std::span<LineQueue* const> queues,
                                                       std::chrono::milliseconds timeout) {
  return receive(queues, std::chrono::steady_clock::now() + timeout);
}

std::optional<QueueHub::Taken> QueueHub::receive(std::span<LineQueue* const> queues,
                                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<size_t> ready;
  ready.reserve(queues.size());
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (closed_) return std::nullopt;
    ready.clear();
    for (size_t i = 0; i < queues.size(); ++i) {
      if (!queues[i]->offers_.empty()) ready.push_back(i);
    }
    if (!ready.empty()) break;
    if (!deadline) {
      linesReady_.wait(lock);
    } else if (linesReady_.wait_until(lock, *deadline) == std::cv_status::timeout) {
      return std::nullopt;
    }
  }
  size_t pick = ready[0];
  if (ready.size() > 1) {
    std::uniform_int_distribution<size_t> choose(0, ready.size() - 1);
    pick = ready[choose(random_)];
  }
  Taken taken{pick, takeFront(*queues[pick])};
  lock.unlock();
  lineTaken_.notify_all();
  return taken;
}

std::string QueueHub::takeFront(LineQueue& q) {
  LineQueue::Offer* offer = q.offers_.front();
  q.offers_.pop_front();
  offer->taken = true;
  return std::move(offer->line);
}

void QueueHub::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  linesReady_.notify_all();
  lineTaken_.notify_all();
}

}  // namespace watch
