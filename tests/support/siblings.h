// Scripted test doubles of appsteward's sibling agents (fetcher, imgcheck, keymint, netweaver,
// vmrunner), run as threads of a test or benchmark process. Each watches its config directory
// and answers every config at once with a settled status record, deletes the status when the
// config goes, and answers its restart marker as the real agents do.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "watch/directorywatch.h"
#include "watch/eventloop.h"

namespace appsteward::testing {

struct SiblingScript {
  // fetcher reports a failure for every image whose URL contains this text.
  std::string failingUrlPart = "/fail/";
  // The device's uplinks, published by netweaver as the "global" device network status.
  std::vector<std::pair<std::string, bool>> uplinks = {{"eth0", true}};
  // The status directory whose records stay when their config goes: the test deletes them itself.
  std::string keptStatusDir;
};

class Siblings {
 public:
  explicit Siblings(SiblingScript script = {});
  ~Siblings();
  Siblings(const Siblings&) = delete;
  Siblings& operator=(const Siblings&) = delete;

  // Creates the siblings' directories, publishes the device network status and imgcheck's
  // restarted marker, and starts answering.
  void Start();

  // Status records written so far, by all doubles together.
  size_t Answers() const { return answers_.load(); }

 private:
  void serve();
  void handle(size_t sibling, const watch::Change& change);

  SiblingScript script_;
  std::vector<std::unique_ptr<watch::LineSource>> watchers_;
  watch::EventLoop loop_;
  std::thread server_;
  std::atomic<size_t> answers_{0};
  uint32_t nextEid_ = 1;
  int64_t nextAppNum_ = 1;
};

}  // namespace appsteward::testing
