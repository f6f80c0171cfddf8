// The key pool: the generator fills it up, then sleeps until half of it has been taken, so the
// main thread wakes it once per half a pool rather than once per key (a wake-up across CPUs
// costs more than signing on some virtual machines).
#include "keymint/keypool.h"

#include <sched.h>

#include <optional>
#include <utility>

namespace keymint {

KeyPool::KeyPool(size_t capacity, bool background) : capacity_(capacity) {
  keys_.reserve(capacity_);
  if (background && capacity_ > 0) generator_ = std::thread(&KeyPool::generate, this);
}

KeyPool::~KeyPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  refillWanted_.notify_one();
  if (generator_.joinable()) generator_.join();
}

types::Result<EcKeyPair> KeyPool::Take() {
  std::optional<EcKeyPair> key;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!keys_.empty()) {
    key.emplace(std::move(keys_.back()));
    keys_.pop_back();
  }
  const bool wake = generator_.joinable() && !refilling_ && keys_.size() <= capacity_ / 2;
  if (wake) refilling_ = true;
  lock.unlock();
  if (wake) refillWanted_.notify_one();
  if (key) return std::move(*key);
  return EcKeyPair::Generate();
}

void KeyPool::generate() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    refillWanted_.wait(lock, [this] { return stop_ || refilling_; });
    if (stop_) return;
    if (keys_.size() >= capacity_) {
      refilling_ = false;
      continue;
    }
    lock.unlock();
    types::Result<EcKeyPair> key = EcKeyPair::Generate();
    lock.lock();
    // A failed generation is left to Take, which makes the key itself and logs the error.
    if (!key) {
      refilling_ = false;
      continue;
    }
    if (keys_.size() < capacity_) keys_.push_back(std::move(*key));
  }
}

bool KeyPool::SeveralCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency() > 1;
  return CPU_COUNT(&set) > 1;
}

}  // namespace keymint
