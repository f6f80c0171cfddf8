// Client of netweaver: one AppNetworkConfig per instance, built from its config and its EIDs,
// and the network status map that activation reads.
#pragma once

#include <string>
#include <unordered_map>

#include "appsteward/lazymap.h"
#include "types/appinstancetypes.h"
#include "types/networktypes.h"

namespace appsteward {

struct Agent;

class NetworkClient {
 public:
  explicit NetworkClient(Agent& agent) : agent_(agent) {}

  // Writes the instance's network config when it is new or an access list, name table or
  // map-server list of an existing network changed.
  void MaybeAddAppNetworkConfig(const types::AppInstanceConfig& aiConfig, const types::AppInstanceStatus& aiStatus);
  void MaybeRemoveAppNetworkConfig(const std::string& uuidStr);
  // At start: takes the configs an earlier run wrote back into the config map.
  void ReadBack();
  // After the start-up replay: removes the configs of instances the store does not know.
  void ReleaseOrphans();

  void handleAppNetworkStatusModify(const std::string& statusFilename, types::Record& statusArg);
  void handleAppNetworkStatusDelete(const std::string& statusFilename);

  const types::AppNetworkStatus* LookupAppNetworkStatus(const std::string& uuidStr) const;
  const types::AppNetworkConfig* LookupAppNetworkConfig(const std::string& uuidStr) const;

 private:
  void writeAppNetworkConfig(const types::AppNetworkConfig& config, const std::string& configFilename);

  Agent& agent_;
  LazyMap<std::unordered_map<std::string, types::AppNetworkConfig>> appNetworkConfig_;
  LazyMap<std::unordered_map<std::string, types::AppNetworkStatus>> appNetworkStatus_;
};

}  // namespace appsteward
