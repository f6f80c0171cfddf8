// Client of the fetcher agent: FetcherConfig files with reference counts, the fetcher status
// map, and the choice of the uplink for downloads from the device network status.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "appsteward/lazymap.h"
#include "appsteward/ownkeyset.h"
#include "types/appinstancetypes.h"
#include "types/imagetypes.h"
#include "types/networktypes.h"

namespace appsteward {

struct Agent;

// Of a fetcher status, what an instance takes from it: the download's state and its last error.
struct FetcherState {
  types::SwState State = types::SwStateInitial;
  std::string LastErr;
  types::Time LastErrTime;
};

class FetcherClient {
 public:
  explicit FetcherClient(Agent& agent) : agent_(agent) {}

  // Asks fetcher for the image (one more reference). Called when an entry takes its reference.
  void AddOrRefcountFetcherConfig(const std::string& safename, const types::StorageConfig& sc);
  // Gives one reference back; the config and its file go with the last holder.
  void MaybeRemoveFetcherConfig(const std::string& safename);

  // At start: takes the configs an earlier run wrote back into the config map.
  void ReadBack();
  // A status of an earlier run records a reference (HasFetcherRef) on the image: counts it as a
  // holder. False when no config is held for it (the reference was given back before a crash).
  bool AdoptReference(const std::string& safename);
  // At start, before any input is served: a status file of an earlier run records a reference
  // on the image. It counts as held until the store meets that status (AdoptReference), so a
  // release served before then never removes what it holds.
  void AddEarlierHolder(const std::string& safename);
  // At start: a status file of an earlier run could not be read, so it may hold any image. No
  // fetcher config is removed in this run: a release only lowers the count of holders.
  void KeepEveryImage() { keepEveryImage_ = true; }
  // After the start-up replay: a read-back config whose references no status claimed and that
  // has no holder is released (an add written just before a crash, its instance gone while the
  // agent was down).
  void ReleaseUnclaimed();

  // Handlers for the fetcher status directory (key = file name less ".json").
  void handleFetcherStatusModify(const std::string& statusFilename, types::Record& statusArg);
  void handleFetcherStatusDelete(const std::string& statusFilename);
  // Handlers for the device network status directory.
  void handleDNSModify(const std::string& statusFilename, types::Record& statusArg);
  void handleDNSDelete(const std::string& statusFilename);

  // The fetcher status last taken for the image, or null.
  const FetcherState* LookupFetcherStatus(const std::string& safename) const;
  // The config last written for the image, or null.
  const types::FetcherConfig* LookupFetcherConfig(const std::string& safename) const;
  const std::string& DownloadIfName() const { return downloadIfName_; }

 private:
  void writeFetcherConfig(const types::FetcherConfig& config, const std::string& configFilename);
  // Uses up one unclaimed reference of the image; false when there is none.
  bool takeUnclaimed(const std::string& safename);

  // A config written for an image, with how many storage entries hold a reference
  // (HasFetcherRef) on it; no count before the first holder is counted.
  struct Entry {
    types::FetcherConfig config;
    std::optional<uint64_t> holders;
  };
  struct SafenameOf {
    const std::string& operator()(const Entry& e) const { return e.config.Safename; }
  };
  // One more holder of the entry's config; gives the count.
  static uint64_t hold(Entry& e) {
    e.holders = e.holders.value_or(0) + 1;
    return *e.holders;
  }

  Agent& agent_;
  LazyMap<OwnKeySet<Entry, SafenameOf>> fetcherConfig_;
  LazyMap<std::unordered_map<std::string, FetcherState>> fetcherStatus_;
  // References counted in a read-back config that no adopted status has claimed yet: an add
  // written just before a crash, whose status never recorded it. The next add takes one over
  // instead of asking again.
  std::unordered_map<std::string, uint64_t> unclaimed_;
  // References recorded in status files of an earlier run that the store has not met yet.
  std::unordered_map<std::string, uint64_t> earlier_;
  bool keepEveryImage_ = false;
  types::DeviceNetworkStatus globalStatus_;
  std::string downloadIfName_;
};

}  // namespace appsteward
