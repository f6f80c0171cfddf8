// Client of keymint, the identity agent: one EIDConfig per (instance, overlay IID) and the
// EID status map. Both maps are ordered by key ("<uuid>:<iid>"), so the records of one
// instance are found as one key range.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "appsteward/affected.h"
#include "appsteward/lazymap.h"
#include "types/appinstancetypes.h"
#include "types/eidtypes.h"

namespace appsteward {

class IdentityClient {
 public:
  // Asks keymint for the overlay's EID; only the first call for a key writes anything.
  void MaybeAddEIDConfig(const types::UUIDandVersion& uuidAndVersion, const std::string& displayName,
                         const types::EIDOverlayConfig& ec);
  // Removes the EID config for the entry's IID.
  void MaybeRemoveEIDConfig(const types::UUIDandVersion& uuidAndVersion, const types::EIDStatusDetails& es);
  // Removes every EID config still written for the instance (under whatever IID).
  void MaybeRemoveAllEIDConfigs(const types::UUIDandVersion& uuidAndVersion);
  // At start: takes the configs an earlier run wrote back into the config map.
  void ReadBack();
  // After the start-up replay: removes the configs of instances that `knowsInstance` (by
  // instance key) does not know.
  void ReleaseUnclaimed(const std::function<bool(const std::string&)>& knowsInstance);

  // The EID status kept for the key, or null ("No EIDStatus").
  const types::EIDStatus* LookupEIDStatus(const types::UUIDandVersion& uuidAndVersion, uint32_t iid) const;
  // The keys of every EID status still kept for the instance.
  std::vector<std::string> EIDStatusKeysOf(const types::Uuid& uuid) const;

  // Handlers for keymint's status directory: the status map updated, and the instance handed back.
  Affected OnStatusModified(const types::EIDStatus& status);
  Affected OnStatusDeleted(const std::string& key);

 private:
  void removeEIDConfigKey(const std::string& key);

  // The keys of the EID configs written: a config is written once and never compared, so its
  // content lives in its file alone.
  LazyMap<std::set<std::string>> eidConfig_;
  LazyMap<std::map<std::string, types::EIDStatus>> eidStatus_;
};

}  // namespace appsteward
