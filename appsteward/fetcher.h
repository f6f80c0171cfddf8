// Client of the fetcher agent: FetcherConfig files with reference counts, the fetcher status
// map, and the choice of the uplink for downloads from the device network status.
#pragma once

#include <string>
#include <unordered_map>

#include "appsteward/lazymap.h"
#include "types/appinstancetypes.h"
#include "types/imagetypes.h"
#include "types/networktypes.h"

namespace appsteward {

struct Agent;

class FetcherClient {
 public:
  explicit FetcherClient(Agent& agent) : agent_(agent) {}

  // Asks fetcher for the image (one more reference). Called when an entry takes its reference.
  void AddOrRefcountFetcherConfig(const std::string& safename, const types::StorageConfig& sc);
  // Gives one reference back; the config and its file go with the last holder.
  void MaybeRemoveFetcherConfig(const std::string& safename);

  // Handlers for the fetcher status directory (key = file name less ".json").
  void handleFetcherStatusModify(const std::string& statusFilename, types::Record& statusArg);
  void handleFetcherStatusDelete(const std::string& statusFilename);
  // Handlers for the device network status directory.
  void handleDNSModify(const std::string& statusFilename, types::Record& statusArg);
  void handleDNSDelete(const std::string& statusFilename);

  // The fetcher status last taken for the image, or null.
  const types::FetcherStatus* LookupFetcherStatus(const std::string& safename) const;
  // The config last written for the image, or null.
  const types::FetcherConfig* LookupFetcherConfig(const std::string& safename) const;
  const std::string& DownloadIfName() const { return downloadIfName_; }

 private:
  void writeFetcherConfig(const types::FetcherConfig& config, const std::string& configFilename);

  Agent& agent_;
  LazyMap<std::unordered_map<std::string, types::FetcherConfig>> fetcherConfig_;
  LazyMap<std::unordered_map<std::string, types::FetcherStatus>> fetcherStatus_;
  // How many storage entries hold a reference (HasFetcherRef) on each config.
  std::unordered_map<std::string, uint64_t> holders_;
  types::DeviceNetworkStatus globalStatus_;
  std::string downloadIfName_;
};

}  // namespace appsteward
