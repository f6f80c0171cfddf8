// The reference bookkeeping of a client whose configs are held by storage entries, across a
// restart: how many entries of this run hold each config, the holders that status files of an
// earlier run record and the store has not met yet, and the references a config read back at
// start counts that no status has claimed yet. The fetcher client keeps it by safe name; the
// imgcheck client counts holders by digest and unclaimed references by safe name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace appsteward {

class HeldReferences {
 public:
  // At start: a config read back under `configKey` counts `refCount` references of an earlier
  // run. Until statuses claim them, the next adds take them over instead of asking again.
  void AddUnclaimed(const std::string& configKey, uint64_t refCount);
  // At start, before any input is served: a status file of an earlier run records a reference
  // under `key`. It counts as a holder until the store meets that status (MeetEarlierHolder).
  void AddEarlierHolder(const std::string& key);
  // At start: a status file of an earlier run could not be read, so it may hold anything. No
  // config is given up in this run: a release only lowers the counts.
  void KeepEverything() { keepEverything_ = true; }
  bool KeepsEverything() const { return keepEverything_; }

  // The store met a status of the earlier run that records a reference under `key`.
  void MeetEarlierHolder(const std::string& key);
  // Uses up one unclaimed reference of the config; false when it has none.
  bool TakeUnclaimed(const std::string& configKey);
  // The config goes: its unclaimed references go with it.
  void ForgetUnclaimed(const std::string& configKey) { unclaimed_.erase(configKey); }

  // One more holder under `key`; gives the count.
  uint64_t Hold(const std::string& key);
  // One holder under `key` gives its reference back (the count never goes below zero). Gives how
  // many still hold it: holders of this run and earlier holders not met yet.
  uint64_t Release(const std::string& key);
  uint64_t Holders(const std::string& key) const;

  // After the start-up replay: settles the unclaimed references. `holderKeyOf` gives the holder
  // key of a config key, or null when no such config is kept. A config that an earlier holder
  // not met yet may hold keeps its unclaimed references; of the others, the unclaimed
  // references go, and the config keys of those nobody holds are given, in the order kept.
  std::vector<std::string> SettleUnclaimed(
      const std::function<const std::string*(const std::string& configKey)>& holderKeyOf);

 private:
  static uint64_t countOf(const std::unordered_map<std::string, uint64_t>& counts, const std::string& key);

  std::unordered_map<std::string, uint64_t> holders_;
  std::unordered_map<std::string, uint64_t> earlier_;
  std::unordered_map<std::string, uint64_t> unclaimed_;
  bool keepEverything_ = false;
};

}  // namespace appsteward
