// Uninstall: deactivation first, then the EIDs, then the image references (checks before
// fetches), each set reference flag given back exactly once.
#include <set>

#include "appsteward/agent.h"
#include "appsteward/machine.h"
#include "types/log.h"

namespace appsteward {

using types::log::Logf;
using types::log::Printf;

RemoveResult doRemove(Agent& agent, const std::string& uuidStr, types::AppInstanceStatus& status) {
  Logf("doRemove for {}\n", uuidStr);
  RemoveResult result;
  // Whatever was asked of vmrunner and netweaver is taken down, also for an instance that never
  // reached Activated (an inactive domain config, or an activation half way).
  if (status.Activated || HasDomainOrNetwork(agent, uuidStr)) {
    result.changed = doInactivate(agent, uuidStr, status);
  }
  if (!status.Activated && !HasDomainOrNetwork(agent, uuidStr)) {
    result = doUninstall(agent, uuidStr, status);
  }
  Logf("doRemove done for {}\n", uuidStr);
  return result;
}

RemoveResult doUninstall(Agent& agent, const std::string& uuidStr, types::AppInstanceStatus& status) {
  Logf("doUninstall for {}\n", uuidStr);
  const types::UUIDandVersion& uv = status.UUIDandVersion;
  if (status.EIDList) {
    for (const auto& entry : *status.EIDList) agent.identity.MaybeRemoveEIDConfig(uv, *entry);
  }
  // Also the EID configs asked under IIDs that the list does not name (an entry still empty
  // because keymint had not answered yet).
  agent.identity.MaybeRemoveAllEIDConfigs(uv);

  RemoveResult result;
  bool eidsFreed = true;
  std::set<std::string> waitedFor;
  if (status.EIDList) {
    for (const auto& entry : *status.EIDList) {
      if (agent.identity.LookupEIDStatus(uv, entry->IID) != nullptr) {
        std::string key = types::EidKey(uv.UUID, entry->IID);
        Logf("LookupEIDStatus not gone on remove for {}\n", key);
        waitedFor.insert(std::move(key));
        eidsFreed = false;
      } else {
        *entry = types::EIDStatusDetails{};  // the whole entry, through the shared pointer
        result.changed = true;
      }
    }
  }
  // Every EID status keymint still holds for the instance is waited for, listed or not.
  for (const std::string& key : agent.identity.EIDStatusKeysOf(uv.UUID)) {
    if (waitedFor.count(key) != 0) continue;
    Logf("LookupEIDStatus not gone on remove for {}\n", key);
    eidsFreed = false;
  }
  if (!eidsFreed) {
    Logf("Waiting for all EID frees for {}\n", uuidStr);
    return {result.changed, false};
  }
  Logf("Done with EID frees for {}\n", uuidStr);

  if (status.StorageStatusList) {
    for (const auto& ss : *status.StorageStatusList) {
      if (!ss->HasImgcheckRef) continue;
      agent.imgcheck.MaybeRemoveVerifyImageConfigSha256(ss->ImageSha256);
      ss->HasImgcheckRef = false;
      result.changed = true;
    }
  }
  Logf("Done with all verify removes for {}\n", uuidStr);
  if (status.StorageStatusList) {
    for (const auto& ss : *status.StorageStatusList) {
      const std::string safename = types::UrlToSafename(ss->DownloadURL, ss->ImageSha256);
      Printf("Found StorageStatus URL {} safename {}\n", ss->DownloadURL, safename);
      if (!ss->HasFetcherRef) continue;
      agent.fetcher.MaybeRemoveFetcherConfig(safename);
      ss->HasFetcherRef = false;
      result.changed = true;
    }
  }
  Logf("Done with all verify removes for {}\n", uuidStr);
  Logf("doUninstall done for {}\n", uuidStr);
  result.del = true;
  return result;
}

}  // namespace appsteward
