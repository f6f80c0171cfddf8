// Client of the fetcher agent: FetcherConfig files with reference counts, the fetcher status
// map, and the choice of the uplink for downloads from the device network status.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "appsteward/affected.h"
#include "appsteward/heldreferences.h"
#include "appsteward/imagesbystate.h"
#include "appsteward/lazymap.h"
#include "types/appinstancetypes.h"
#include "types/imagetypes.h"
#include "types/networktypes.h"

namespace appsteward {

// Of a fetcher status, what an instance takes from it: the download's state and its last error.
struct FetcherState {
  types::SwState State = types::SwStateInitial;
  std::string LastErr;
  types::Time LastErrTime;
  // The download's progress, for the metrics: bytes so far, and the space fetcher reserves.
  uint64_t Size = 0;
  uint64_t ReservedSpace = 0;
};

class FetcherClient {
 public:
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
  void KeepEveryImage() { references_.KeepEverything(); }
  // After the start-up replay: a read-back config whose references no status claimed and that
  // has no holder is released (an add written just before a crash, its instance gone while the
  // agent was down).
  void ReleaseUnclaimed();

  // Handlers for the fetcher status directory (key = file name less ".json"): the status map
  // updated, and the instances that use the image handed back.
  Affected OnStatusModified(types::FetcherStatus& status);
  Affected OnStatusDeleted(const std::string& key);
  // Handlers for the device network status directory: the uplinks for later downloads.
  void OnDeviceNetworkModified(const std::string& key, types::DeviceNetworkStatus& status);
  void OnDeviceNetworkDeleted(const std::string& key);

  // The images by download state, and their bytes downloaded and expected.
  void Metrics(types::metrics::Exposition& out) const;

  // The fetcher status last taken for the image, or null.
  const FetcherState* LookupFetcherStatus(const std::string& safename) const;

 private:
  // The config written for each image, by safe name.
  LazyMap<std::unordered_map<std::string, types::FetcherConfig>> fetcherConfig_;
  LazyMap<std::unordered_map<std::string, FetcherState>> fetcherStatus_;
  // By safe name: the storage entries that hold a reference (HasFetcherRef) on each config, and
  // the references of an earlier run (an add written just before a crash, whose status never
  // recorded it, is a reference no status claims).
  HeldReferences references_;
  types::DeviceNetworkStatus globalStatus_;
  std::string downloadIfName_;
};

}  // namespace appsteward
