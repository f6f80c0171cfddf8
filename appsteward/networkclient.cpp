// Network client.
#include "appsteward/networkclient.h"

#include <algorithm>

#include "appsteward/clientfiles.h"
#include "appsteward/derivedrecords.h"
#include "appsteward/fixeddirs.h"
#include "types/json.h"
#include "types/log.h"

namespace appsteward {

using types::log::Logf;
using types::log::Printf;

namespace {

// Builds the network config record each instance needs, writes it under kNetweaverConfigDir, and
// keeps what comes back as network status. Two maps, both looked up by the instance's UUID string,
// carry the state: one remembers the lists last written, the other the interfaces last reported.
// An instance config is compared with the first map and written again only on a difference;
// ReadBack refills that map at start and has to run before ReleaseUnclaimed, which drops the
// entries without an instance. Accepted status changes go into the second map first and are then
// announced to the store.
size_t sizeOf(const auto& list) { return list ? list->size() : 0; }

// A list in its JSON form, as the change lines show it ("null" when absent).
template <class T>
std::string render(const types::List<T>& list) {
  std::string out;
  types::json_detail::EncodeValue(out, list);
  return out;
}

// Map servers are shown by name or address alone: their credentials never reach a log line.
std::string renderServers(const types::List<types::LispServerInfo>& servers) {
  // An absent list prints as null and an empty one as [], so a change between the two can be seen
  // in the log.
  if (!servers) return "null";
  std::string out = "[";
  for (size_t i = 0; i < servers->size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"NameOrIp\":";
    types::json_detail::AppendString(out, (*servers)[i].NameOrIp);
    out += '}';
  }
  out += ']';
  return out;
}

template <class T>
bool sameList(const types::List<T>& a, const types::List<T>& b) {
  return types::json_detail::EqualValue(a, b);
}

}  // namespace

// The EID list of the status decides how many overlays the record gets: IID, EID and signature
// come from there, the three lists from the config entry at the same index. With three EIDs and
// two configured overlays, the third is still written, with its EID but without lists.
types::AppNetworkConfig buildAppNetworkConfig(const types::AppInstanceConfig& aiConfig,
                                              const types::AppInstanceStatus& aiStatus) {
  types::AppNetworkConfig nc;
  nc.UUIDandVersion = aiConfig.UUIDandVersion;
  nc.DisplayName = aiConfig.DisplayName;
  nc.IsAppsteward = false;
  // Both network lists are created up front, so an instance without networks gets present, empty
  // lists and not absent ones.
  nc.OverlayNetworkList.emplace();
  if (aiStatus.EIDList) {
    for (size_t i = 0; i < aiStatus.EIDList->size(); ++i) {
      const types::EIDStatusDetails& eid = *(*aiStatus.EIDList)[i];
      types::OverlayNetworkConfig ol;
      ol.IID = eid.IID;
      ol.EID = eid.EID;
      ol.LispSignature = eid.LispSignature;
      // Entries are paired by position; an overlay the config no longer has carries no lists.
      if (i < sizeOf(aiConfig.OverlayNetworkList)) {
        const types::EIDOverlayConfig& ec = (*aiConfig.OverlayNetworkList)[i];
        ol.ACLs = ec.ACLs;
        ol.NameToEidList = ec.NameToEidList;
        ol.LispServers = ec.LispServers;
      }
      nc.OverlayNetworkList->push_back(std::move(ol));
    }
  }
  nc.UnderlayNetworkList.emplace();
  if (aiConfig.UnderlayNetworkList) {
    for (const types::UnderlayNetworkConfig& ul : *aiConfig.UnderlayNetworkList) {
      nc.UnderlayNetworkList->push_back(ul);
    }
  }
  return nc;
}

// Consumes the status: the entries it lists are left moved-from, so the caller must not read their
// interface data afterwards.
NetworkInterfaces::NetworkInterfaces(types::AppNetworkStatus&& status) : AppNum(status.AppNum) {
  // Positions past the end of a list (netweaver reported more networks than it listed) are left out.
  const size_t underlays = std::min<size_t>(std::max<int64_t>(status.UlNum, 0), sizeOf(status.UnderlayNetworkList));
  // The count is raised to 0 before it is compared as an unsigned size, where a negative one would
  // turn into a huge number. An OlNum of -1 gives 0, and an OlNum of 3 with two listed overlays
  // gives 2.
  const size_t overlays = std::min<size_t>(std::max<int64_t>(status.OlNum, 0), sizeOf(status.OverlayNetworkList));
  Vifs.reserve(underlays + overlays);
  for (size_t j = 0; j < underlays; ++j) {
    // The cast picks the VifInfo base of the entry, so just that part is moved and the fields
    // added by the derived status type stay behind.
    Vifs.push_back(std::move(static_cast<types::VifInfo&>((*status.UnderlayNetworkList)[j])));
  }
  for (size_t i = 0; i < overlays; ++i) {
    Vifs.push_back(std::move(static_cast<types::VifInfo&>((*status.OverlayNetworkList)[i])));
  }
}

// The counts are stored even when the vectors stay empty, because they are what a later config's
// size is checked against. Four overlays without a list give overlayCount 4 and an empty vector;
// if one of them has ACLs, all four are copied.
NetworkClient::WrittenLists::WrittenLists(const types::AppNetworkConfig& config)
    : overlayCount(static_cast<uint32_t>(sizeOf(config.OverlayNetworkList))),
      underlayCount(static_cast<uint32_t>(sizeOf(config.UnderlayNetworkList))) {
  bool anyOverlayList = false;
  for (size_t i = 0; i < overlayCount; ++i) {
    const types::OverlayNetworkConfig& ol = (*config.OverlayNetworkList)[i];
    anyOverlayList = anyOverlayList || ol.ACLs || ol.NameToEidList || ol.LispServers;
  }
  if (anyOverlayList) {
    // Once a single position has a list, every position is stored, so that index i here stays
    // index i of the written record.
    overlays.reserve(overlayCount);
    for (size_t i = 0; i < overlayCount; ++i) {
      const types::OverlayNetworkConfig& ol = (*config.OverlayNetworkList)[i];
      overlays.push_back({ol.ACLs, ol.NameToEidList, ol.LispServers});
    }
  }
  bool anyUnderlayList = false;
  for (size_t i = 0; i < underlayCount; ++i) anyUnderlayList = anyUnderlayList || (*config.UnderlayNetworkList)[i].ACLs;
  if (anyUnderlayList) {
    underlayACLs.reserve(underlayCount);
    for (size_t i = 0; i < underlayCount; ++i) underlayACLs.push_back((*config.UnderlayNetworkList)[i].ACLs);
  }
}

// The index must be below overlayCount. The shared empty entry is static because a reference to it
// is returned and has to outlive the call.
const NetworkClient::WrittenLists::Overlay& NetworkClient::WrittenLists::overlay(size_t i) const {
  static const Overlay kNone;
  return overlays.empty() ? kNone : overlays[i];
}

const types::List<types::ACE>& NetworkClient::WrittenLists::underlay(size_t i) const {
  static const types::List<types::ACE> kNone;
  return underlayACLs.empty() ? kNone : underlayACLs[i];
}

// A known instance is compared by its access, name and server lists alone. A new display name by
// itself writes nothing; it goes out with the next list change, as the whole record is then
// rebuilt.
void NetworkClient::MaybeAddAppNetworkConfig(const types::AppInstanceConfig& aiConfig,
                                             const types::AppInstanceStatus& aiStatus) {
  const std::string key = aiConfig.Key();
  Logf("MaybeAddAppNetworkConfig for {} displayName {}\n", key, aiConfig.DisplayName);
  auto& configs = appNetworkConfig_.Use("create appNetwork config map\n");
  auto it = configs.find(key);
  bool changed = false;
  if (it == configs.end()) {
    Printf("appNetwork config add for {}\n", key);
    changed = true;
  } else {
    Printf("appNetwork config already exists for {}\n", key);
    const WrittenLists& old = it->second;
    // Sizes are checked before the loops below, which index the new config's lists up to the old
    // counts. An absent list counts as 0. On a mismatch the written file and the remembered entry
    // stay as they are.
    if (sizeOf(aiConfig.OverlayNetworkList) != old.overlayCount) {
      Logf("Unsupported: Changed number of overlays for  {}", aiConfig.UUIDandVersion);
      return;
    }
    if (sizeOf(aiConfig.UnderlayNetworkList) != old.underlayCount) {
      Logf("Unsupported: Changed number of underlays for  {}", aiConfig.UUIDandVersion);
      return;
    }
    // Comparison is by position, so swapping two overlays whose lists differ counts as a change.
    for (size_t i = 0; i < old.overlayCount; ++i) {
      const WrittenLists::Overlay& was = old.overlay(i);
      const types::EIDOverlayConfig& now = (*aiConfig.OverlayNetworkList)[i];
      if (!sameList(was.ACLs, now.ACLs)) {
        Logf("Over ACLs changed from {} to {}\n", render(was.ACLs), render(now.ACLs));
        changed = true;
        // One difference is enough to rewrite the record. The underlays are still compared
        // afterwards, so a change there is logged too.
        break;
      }
      if (!sameList(was.NameToEidList, now.NameToEidList)) {
        Logf("NameToEidList changed from {} to {}\n", render(was.NameToEidList), render(now.NameToEidList));
        changed = true;
        break;
      }
      if (!sameList(was.LispServers, now.LispServers)) {
        Logf("LispServers changed from {} to {}\n", renderServers(was.LispServers), renderServers(now.LispServers));
        changed = true;
        break;
      }
    }
    for (size_t i = 0; i < old.underlayCount; ++i) {
      const types::List<types::ACE>& was = old.underlay(i);
      const types::UnderlayNetworkConfig& now = (*aiConfig.UnderlayNetworkList)[i];
      if (!sameList(was, now.ACLs)) {
        Logf("Under ACLs changed from {} to {}\n", render(was), render(now.ACLs));
        changed = true;
        break;
      }
    }
  }
  if (changed) {
    const types::AppNetworkConfig config = buildAppNetworkConfig(aiConfig, aiStatus);
    WriteConfigRecord(config, ConfigFilename(kNetweaverConfigDir, key));
    // The entry is made from the same record that was just written, so the next comparison is
    // against the content handed to the file.
    configs.insert_or_assign(key, WrittenLists(config));
  }
  Logf("MaybeAddAppNetworkConfig done for {}\n", key);
}

// Each record is stored under its own key, so a later MaybeAddAppNetworkConfig treats the instance
// as known and rewrites its file only if a list differs.
void NetworkClient::ReadBack() {
  auto& configs = appNetworkConfig_.PeekMutable();
  ReadBackRecords<types::AppNetworkConfig>(kNetweaverConfigDir, [&](types::AppNetworkConfig&& config) {
    configs.insert_or_assign(config.Key(), WrittenLists(config));
  });
}

void NetworkClient::ReleaseUnclaimed(const std::function<bool(const std::string&)>& knowsInstance) {
  std::vector<std::string> orphans;
  for (const auto& [key, config] : appNetworkConfig_.Peek()) {
    if (!knowsInstance(key)) orphans.push_back(key);
  }
  for (const std::string& key : orphans) {
    Logf("ReleaseOrphans: no instance for appNetwork config {}\n", key);
    MaybeRemoveAppNetworkConfig(key);
  }
}

// The map decides whether there is a file to remove: for an unknown instance the call returns
// before touching the directory, so repeating it does no harm.
void NetworkClient::MaybeRemoveAppNetworkConfig(const std::string& uuidStr) {
  Logf("MaybeRemoveAppNetworkConfig for {}\n", uuidStr);
  auto& configs = appNetworkConfig_.Use("create AppNetwork config map\n");
  auto it = configs.find(uuidStr);
  if (it == configs.end()) {
    Logf("AppNetwork config missing for remove for {}\n", uuidStr);
    return;
  }
  configs.erase(it);
  RemoveConfigFile(ConfigFilename(kNetweaverConfigDir, uuidStr));
  Logf("MaybeRemoveAppNetworkConfig done for {}\n", uuidStr);
}

Affected NetworkClient::OnStatusModified(types::AppNetworkStatus& status) {
  const std::string key = status.Key();
  Logf("handleAppNetworkStatusModify for {}\n", key);
  if (status.PendingAdd || status.PendingModify || status.PendingDelete) {
    Logf("handleAppNetworkStatusModify skipped due to Pending* for {}\n", key);
    return {};
  }
  if (status.IsAppsteward) {
    Printf("Ignoring IsAppsteward appNetwork status for {}\n", key);
    return {};
  }
  appNetworkStatus_.Use("create appNetwork status map\n").insert_or_assign(key, NetworkInterfaces(std::move(status)));
  return Affected::Instance(key, false, fmt::format("handleAppNetworkStatusModify done for {}\n", key));
}

Affected NetworkClient::OnStatusDeleted(const std::string& key) {
  Logf("handleAppNetworkStatusDelete for {}\n", key);
  std::string closing = fmt::format("handleAppNetworkStatusDelete done for {}\n", key);
  auto& statuses = appNetworkStatus_.PeekMutable();
  auto it = statuses.find(key);
  if (it == statuses.end()) {
    Logf("handleAppNetworkStatusDelete for {} - not found\n", key);
    return Affected::Nothing(std::move(closing));
  }
  Printf("appNetwork Status map delete for {}\n", key);
  std::string uuidStr = it->first;  // the status's own key
  statuses.erase(it);
  return Affected::Instance(std::move(uuidStr), true, std::move(closing));
}

// The pointer leads into the map: it ends with the entry's removal, and a later status for the
// same instance changes what it points to.
const NetworkInterfaces* NetworkClient::LookupAppNetworkStatus(const std::string& uuidStr) const {
  auto it = appNetworkStatus_.Peek().find(uuidStr);
  return it == appNetworkStatus_.Peek().end() ? nullptr : &it->second;
}

}  // namespace appsteward
