// Key pairs generated ahead of use on a background thread, so that an allocation on the main
// thread only signs. Key generation is pure computation: the thread touches no agent state, and
// a key leaves the pool only to the one allocation that takes it. With a single CPU the thread
// would only take the main thread's time, so no thread is started and keys are made on demand.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "keymint/eckey.h"
#include "types/result.h"

namespace keymint {

class KeyPool {
 public:
  // A pool of `capacity` keys with a generator thread when `background`; Take refills it.
  KeyPool(size_t capacity, bool background);
  // Stops the generator; the keys not taken are freed, which clears their private scalars.
  ~KeyPool();
  KeyPool(const KeyPool&) = delete;
  KeyPool& operator=(const KeyPool&) = delete;

  // A key made ahead when one is ready, otherwise one made now (never waits for the generator).
  types::Result<EcKeyPair> Take();

  // True when this process may run on more than one CPU.
  static bool SeveralCpus();

 private:
  void generate();

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable refillWanted_;
  std::vector<EcKeyPair> keys_;  // guarded by mutex_
  bool refilling_ = true;        // the generator is filling up, or has been asked to
  bool stop_ = false;
  std::thread generator_;
};

}  // namespace keymint
