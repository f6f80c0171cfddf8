// Rendezvous queues: one mutex per hub guards every queue's offers, so a receiver can look at
// several queues at once and a sender learns under the same lock that its line was taken.
//
// A hand-over that sleeps on both sides costs two wake-ups, which dominate the cost of a line.
// With more than one processor, each side therefore spins for a few microseconds before it
// sleeps: a receiver until some line is offered, and a sender that found the receiver waiting
// until its line is taken (a receiver busy with a line would most often come back too late). A sender that
// still has to sleep does so on its own offer, so that a receiver wakes only the sender whose line
// it took, and only when that sender sleeps: a take wakes no other thread.
#include "watch/queue.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

namespace watch {
namespace {

constexpr auto kSpinFor = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `ready()` or kSpinFor has passed; true when ready.
template <class Ready>
bool spinUntil(Ready ready) {
  auto deadline = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Sleeps while `word` holds `expected`; returns at once when it does not (or on any wake-up).
void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes the thread sleeping on `word`. The word may belong to an offer whose sender has already
// returned (it saw its line taken without being woken): the kernel then finds no sleeper, or
// wakes one that looks again at its own word, so the call is harmless either way.
void futexWake(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

LineQueue::LineQueue(QueueHub& hub) : hub_(hub) {}

bool LineQueue::Send(std::string line) { return send(std::move(line), nullptr); }

bool LineQueue::Send(std::string line, const std::atomic<bool>& stop) { return send(std::move(line), &stop); }

bool LineQueue::send(std::string line, const std::atomic<bool>* stop) {
  auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_acquire); };
  Offer offer{std::move(line)};
  std::unique_lock<std::mutex> lock(hub_.mutex_);
  if (hub_.closed_ || stopped()) return false;
  offers_.push_back(&offer);
  hub_.pendingOffers_.fetch_add(1, std::memory_order_release);
  // Wake the receiver without the mutex held, so that it does not wake only to wait for it.
  lock.unlock();
  hub_.linesReady_.notify_all();
  auto taken = [&] { return offer.state.load(std::memory_order_acquire) == kTaken; };
  if (hub_.spin_ && hub_.receiverWaiting_.load(std::memory_order_relaxed) &&
      spinUntil([&] { return taken() || stopped(); }) && taken()) {
    return true;
  }
  lock.lock();
  for (;;) {
    if (taken()) return true;
    if (hub_.closed_ || stopped()) break;
    // Under the mutex, so that a receiver taking the offer sees that it must wake us, and a
    // Close or WakeSenders that comes later finds us among the sleepers.
    offer.state.store(kAsleep, std::memory_order_relaxed);
    hub_.sleepers_.push_back(&offer);
    lock.unlock();
    futexWait(offer.state, kAsleep);
    lock.lock();
    if (auto at = std::find(hub_.sleepers_.begin(), hub_.sleepers_.end(), &offer); at != hub_.sleepers_.end()) {
      hub_.sleepers_.erase(at);
    }
  }
  // Given up: the offer lives on this stack frame, so it must leave the queue with us.
  offers_.erase(std::find(offers_.begin(), offers_.end(), &offer));
  hub_.pendingOffers_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void LineQueue::WakeSenders() {
  // Taking the mutex orders the caller's store to `stop` before any sleeper's next check.
  std::lock_guard<std::mutex> lock(hub_.mutex_);
  hub_.nudgeSleepers();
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

// Spinning only pays when sender and receiver can run at the same time: on a process confined to
// one CPU the spinning side would take the other's time.
static bool canRunInParallel() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency() > 1;
  return CPU_COUNT(&set) > 1;
}

QueueHub::QueueHub() : random_(std::random_device{}()), spin_(canRunInParallel()) {}

std::optional<QueueHub::Taken> QueueHub::ReceiveAny(std::span<LineQueue* const> queues) {
  return receive(queues, std::nullopt);
}

std::optional<QueueHub::Taken> QueueHub::ReceiveAnyFor(std::span<LineQueue* const> queues,
                                                       std::chrono::milliseconds timeout) {
  return receive(queues, std::chrono::steady_clock::now() + timeout);
}

std::optional<QueueHub::Taken> QueueHub::receive(std::span<LineQueue* const> queues,
                                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The ready queues' indexes: on the stack for the few queues a loop has, so that taking a line
  // allocates nothing.
  size_t onStack[16];
  std::vector<size_t> onHeap(queues.size() > std::size(onStack) ? queues.size() : 0);
  size_t* ready = onHeap.empty() ? onStack : onHeap.data();
  size_t readyCount = 0;
  bool spun = !spin_;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (closed_) return std::nullopt;
    readyCount = 0;
    for (size_t i = 0; i < queues.size(); ++i) {
      if (!queues[i]->offers_.empty()) ready[readyCount++] = i;
    }
    if (readyCount > 0) break;
    receiverWaiting_.store(true, std::memory_order_relaxed);
    if (!spun) {
      // The offer counter covers every queue of the hub: a hint to look again, not a promise.
      lock.unlock();
      spinUntil([this] { return pendingOffers_.load(std::memory_order_acquire) > 0; });
      lock.lock();
      spun = true;
      continue;
    }
    if (!deadline) {
      linesReady_.wait(lock);
    } else if (linesReady_.wait_until(lock, *deadline) == std::cv_status::timeout) {
      return std::nullopt;
    }
  }
  size_t pick = ready[0];
  if (readyCount > 1) {
    std::uniform_int_distribution<size_t> choose(0, readyCount - 1);
    pick = ready[choose(random_)];
  }
  receiverWaiting_.store(false, std::memory_order_relaxed);
  LineQueue::Offer* sleeper = nullptr;
  Taken taken{pick, takeFront(*queues[pick], &sleeper)};
  lock.unlock();
  if (sleeper != nullptr) futexWake(&sleeper->state);
  return taken;
}

std::string QueueHub::takeFront(LineQueue& q, LineQueue::Offer** sleeper) {
  LineQueue::Offer* offer = q.offers_.front();
  q.offers_.pop_front();
  pendingOffers_.fetch_sub(1, std::memory_order_relaxed);
  std::string line = std::move(offer->line);
  // A sender that spins may return as soon as it sees kTaken; one that sleeps returns only
  // after it has taken the mutex again, which this thread holds.
  uint32_t was = offer->state.exchange(LineQueue::kTaken, std::memory_order_acq_rel);
  *sleeper = nullptr;
  if (was == LineQueue::kAsleep) {
    // Its sender sleeps: it is to be woken once the mutex is released, and no nudge may touch
    // the offer any more.
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), offer));
    *sleeper = offer;
  }
  return line;
}

void QueueHub::nudgeSleepers() {
  for (LineQueue::Offer* offer : sleepers_) {
    offer->state.store(LineQueue::kNudged, std::memory_order_release);
    futexWake(&offer->state);
  }
  sleepers_.clear();
}

void QueueHub::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    nudgeSleepers();
  }
  linesReady_.notify_all();
}

}  // namespace watch
