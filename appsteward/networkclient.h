// Client of netweaver: one AppNetworkConfig per instance, built from its config and its EIDs,
// and the network status map that activation reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "appsteward/affected.h"
#include "appsteward/lazymap.h"
#include "types/appinstancetypes.h"
#include "types/networktypes.h"

namespace appsteward {

// Of an instance's network status, what its domain config is built from: the application number
// and the interfaces, underlays first, as many of each as netweaver both counts and lists.
struct NetworkInterfaces {
  int64_t AppNum = 0;
  std::vector<types::VifInfo> Vifs;

  explicit NetworkInterfaces(types::AppNetworkStatus&& status);
};

class NetworkClient {
 public:
  // Writes the instance's network config when it is new or an access list, name table or
  // map-server list of an existing network changed.
  void MaybeAddAppNetworkConfig(const types::AppInstanceConfig& aiConfig, const types::AppInstanceStatus& aiStatus);
  void MaybeRemoveAppNetworkConfig(const std::string& uuidStr);
  // At start: takes the configs an earlier run wrote back into the config map.
  void ReadBack();
  // After the start-up replay: removes the configs of instances that `knowsInstance` (by
  // instance key) does not know.
  void ReleaseUnclaimed(const std::function<bool(const std::string&)>& knowsInstance);

  // Handlers for netweaver's status directory: the status map updated, and the instance handed back.
  Affected OnStatusModified(types::AppNetworkStatus& status);
  Affected OnStatusDeleted(const std::string& key);

  // What the instance's network status gives its domain, or null when no status is kept.
  const NetworkInterfaces* LookupAppNetworkStatus(const std::string& uuidStr) const;
  // A network config is written for the instance.
  bool HoldsAppNetworkConfig(const std::string& uuidStr) const { return appNetworkConfig_.Peek().count(uuidStr) != 0; }

 private:
  // Of a written network config, what a changed instance config is compared with: the number of
  // overlays and underlays and their lists by position. The rest of the record lives in its file.
  struct WrittenLists {
    struct Overlay {
      types::List<types::ACE> ACLs;
      types::List<types::NameToEid> NameToEidList;
      types::List<types::LispServerInfo> LispServers;
    };
    uint32_t overlayCount = 0;
    uint32_t underlayCount = 0;
    // Left empty when every list is null, as they mostly are: then no position has a list.
    std::vector<Overlay> overlays;
    std::vector<types::List<types::ACE>> underlayACLs;

    explicit WrittenLists(const types::AppNetworkConfig& config);
    const Overlay& overlay(size_t i) const;
    const types::List<types::ACE>& underlay(size_t i) const;
  };

  LazyMap<std::unordered_map<std::string, WrittenLists>> appNetworkConfig_;
  LazyMap<std::unordered_map<std::string, NetworkInterfaces>> appNetworkStatus_;
};

}  // namespace appsteward
