// Identity client.
#include "appsteward/identityclient.h"

#include "appsteward/clientfiles.h"
#include "appsteward/fixeddirs.h"
#include "types/log.h"

namespace appsteward {

using types::log::Logf;
using types::log::Printf;

namespace {

// A std::string fits the template below as well, but the non-template overload wins, so
// keysOfInstance can walk a set of keys and a map of records with the same body.
const std::string& keyOf(const std::string& key) { return key; }
template <class Entry>
const std::string& keyOf(const Entry& entry) {
  return entry.first;
}

// The keys of one instance in a map or set ordered by "<uuid>:<iid>".
template <class Ordered>
std::vector<std::string> keysOfInstance(const Ordered& ordered, const types::Uuid& uuid) {
  // The keys are copied out, so a caller may erase from the container while it goes through the
  // result.
  std::vector<std::string> keys;
  const std::string prefix = uuid.String() + ":";
  // String order keeps the keys of one instance side by side: for an instance U, "U:1", "U:10" and
  // "U:2" follow one another from lower_bound("U:"), and the walk stops at the first key that does
  // not begin with "U:".
  for (auto it = ordered.lower_bound(prefix); it != ordered.end() && keyOf(*it).compare(0, prefix.size(), prefix) == 0;
       ++it) {
    keys.push_back(keyOf(*it));
  }
  return keys;
}

// The instance of an EID key "<uuid>:<iid>".
std::string_view instanceOf(std::string_view eidKey) { return eidKey.substr(0, eidKey.rfind(':')); }

}  // namespace

void IdentityClient::MaybeAddEIDConfig(const types::UUIDandVersion& uuidAndVersion, const std::string& displayName,
                                       const types::EIDOverlayConfig& ec) {
  const std::string key = types::EidKey(uuidAndVersion.UUID, ec.IID);
  Logf("MaybeAddEIDConfig for {} displayName {}\n", key, displayName);
  auto& configs = eidConfig_.Use("create EID config map\n");
  // The key holds the UUID and the IID but not the version, so an add for another version of the
  // instance, or with other overlay details, finds the key and leaves the written file as it is.
  if (configs.count(key) != 0) {
    Printf("EID config already exists for {}\n", key);
  } else {
    Printf("EID config add for {}\n", key);
    types::EIDConfig config;
    config.UUIDandVersion = uuidAndVersion;
    config.DisplayName = displayName;
    // Copies just the EIDConfigDetails part, the base that both types share.
    static_cast<types::EIDConfigDetails&>(config) = static_cast<const types::EIDConfigDetails&>(ec);
    configs.insert(key);
    WriteConfigRecord(config, ConfigFilename(kKeymintConfigDir, key));
  }
  Logf("MaybeAddEIDConfig done for {}\n", key);
}

void IdentityClient::ReadBack() {
  auto& configs = eidConfig_.PeekMutable();
  // The key is rebuilt from the record's content, not from its file name. A later
  // MaybeAddEIDConfig for it then writes nothing.
  ReadBackRecords<types::EIDConfig>(kKeymintConfigDir,
                                    [&](types::EIDConfig&& config) { configs.insert(config.Key()); });
}

void IdentityClient::ReleaseUnclaimed(const std::function<bool(const std::string&)>& knowsInstance) {
  // Orphans are gathered before the first removal, because removeEIDConfigKey erases from the very
  // set this loop walks.
  std::vector<std::string> orphans;
  for (const std::string& key : eidConfig_.Peek()) {
    // The key is cut at its last colon, so "U:12" asks for instance "U".
    if (!knowsInstance(std::string(instanceOf(key)))) orphans.push_back(key);
  }
  for (const std::string& key : orphans) {
    Logf("ReleaseOrphans: no instance for EID config {}\n", key);
    removeEIDConfigKey(key);
  }
}

void IdentityClient::MaybeRemoveEIDConfig(const types::UUIDandVersion& uuidAndVersion,
                                          const types::EIDStatusDetails& es) {
  removeEIDConfigKey(types::EidKey(uuidAndVersion.UUID, es.IID));
}

void IdentityClient::MaybeRemoveAllEIDConfigs(const types::UUIDandVersion& uuidAndVersion) {
  for (const std::string& key : keysOfInstance(eidConfig_.Peek(), uuidAndVersion.UUID)) removeEIDConfigKey(key);
}

// The argument must not refer to the set's own element: it is still read after the erase, for the
// file name and the log. A key that is not in the set leaves the directory untouched.
void IdentityClient::removeEIDConfigKey(const std::string& key) {
  Logf("MaybeRemoveEIDConfig for {}\n", key);
  auto& configs = eidConfig_.Use("create EID config map\n");
  auto it = configs.find(key);
  if (it == configs.end()) {
    Logf("EID config missing for remove for {}\n", key);
    return;
  }
  configs.erase(it);
  RemoveConfigFile(ConfigFilename(kKeymintConfigDir, key));
  Logf("MaybeRemoveEIDConfig done for {}\n", key);
}

// The pointer leads into the status map, so it must not be used after OnStatusDeleted has erased
// that entry.
const types::EIDStatus* IdentityClient::LookupEIDStatus(const types::UUIDandVersion& uuidAndVersion,
                                                        uint32_t iid) const {
  auto it = eidStatus_.Peek().find(types::EidKey(uuidAndVersion.UUID, iid));
  return it == eidStatus_.Peek().end() ? nullptr : &it->second;
}

std::vector<std::string> IdentityClient::EIDStatusKeysOf(const types::Uuid& uuid) const {
  return keysOfInstance(eidStatus_.Peek(), uuid);
}

Affected IdentityClient::OnStatusModified(const types::EIDStatus& status) {
  const std::string key = status.Key();
  Logf("handleEIDStatusModify for {}\n", key);
  // A status with a change still pending is not stored, so lookups go on giving what was kept
  // before, if anything.
  if (status.PendingAdd || status.PendingModify || status.PendingDelete) {
    Logf("handleEIDStatusModify skipping due to Pending* for {}\n", key);
    return {};
  }
  std::string closing = fmt::format("handleEIDStatusModify done for {}\n", key);
  auto& statuses = eidStatus_.Use("create EID map\n");
  // The first status taken for a key stays: a later one with other content changes nothing until a
  // delete has removed the entry.
  if (statuses.count(key) != 0) {
    Printf("Exists means no change for {}\n", status.EID.String());
    return Affected::Nothing(std::move(closing));
  }
  Printf("EID map add for {}\n", status.EID.String());
  statuses.emplace(key, status);
  return Affected::Instance(types::InstanceKey(status.UUIDandVersion.UUID), false, std::move(closing));
}

Affected IdentityClient::OnStatusDeleted(const std::string& key) {
  Logf("handleEIDStatusDelete for {}\n", key);
  std::string closing = fmt::format("handleEIDStatusDelete done for {}\n", key);
  auto& statuses = eidStatus_.PeekMutable();
  auto it = statuses.find(key);
  // Also reached when the only statuses seen for the key were pending ones, which were never
  // stored.
  if (it == statuses.end()) {
    Logf("handleEIDStatusDelete for {} - not found\n", key);
    return Affected::Nothing(std::move(closing));
  }
  Printf("EID map delete for {}\n", it->second.EID.String());
  // Copied before the erase, since the UUID is read from the entry that goes.
  std::string uuidStr = types::InstanceKey(it->second.UUIDandVersion.UUID);
  statuses.erase(it);
  return Affected::Instance(std::move(uuidStr), true, std::move(closing));
}

}  // namespace appsteward
