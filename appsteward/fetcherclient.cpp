// Fetcher client and uplink choice.
#include "appsteward/fetcherclient.h"

#include "appsteward/agent.h"
#include "appsteward/clientfiles.h"
#include "appsteward/fixeddirs.h"
#include "types/log.h"

namespace appsteward {

using types::log::Logf;
using types::log::Printf;

void FetcherClient::AddOrRefcountFetcherConfig(const std::string& safename, const types::StorageConfig& sc) {
  Logf("AddOrRefcountFetcherConfig for {}\n", safename);
  if (!IsSafeRecordKey(safename)) {
    // doInstall refuses such entries first; this keeps any other caller inside our directories.
    Logf("AddOrRefcountFetcherConfig refused for {}: not a single path element\n", safename);
    return;
  }
  auto& configs = fetcherConfig_.Use("create fetcher config map\n");
  // The uplink is chosen at the first add of the process and at every add while none is chosen;
  // since no uplink is chosen before the first add, the one test covers both.
  if (downloadIfName_.empty()) {
    types::Result<std::string> uplink = types::GetUplinkFree(globalStatus_.UplinkStatus, 0);
    if (uplink) {
      downloadIfName_ = *uplink;
      Logf("Using interface {} for image download\n", downloadIfName_);
    } else {
      downloadIfName_.clear();
      Logf("No FreeUplinks - trying any uplink");
    }
  }
  Entry* entry = configs.FindMutable(safename);
  if (entry != nullptr && takeUnclaimed(safename)) {
    Logf("AddOrRefcountFetcherConfig: reference of an earlier run taken over for {}\n", safename);
    hold(*entry);
    Logf("AddOrRefcountFetcherConfig done for {}\n", safename);
    return;
  }
  if (entry != nullptr) {
    Printf("fetcher config exists for {} refcount {}\n", safename, entry->config.RefCount);
    entry->config.RefCount++;
  } else {
    Printf("fetcher config add for {} ifname {}\n", safename, downloadIfName_);
    types::FetcherConfig fc;
    fc.Safename = safename;
    fc.DownloadURL = sc.DownloadURL;
    fc.IfName = downloadIfName_;
    fc.TransportMethod = sc.TransportMethod;
    fc.Dpath = sc.Dpath;
    fc.ApiKey = sc.ApiKey;
    fc.Password = sc.Password;
    fc.MaxSize = sc.MaxSize;
    fc.ImageSha256 = sc.ImageSha256;
    fc.DownloadObjDir = kDownloadDir;
    fc.RefCount = 1;
    entry = &configs.Put(Entry{std::move(fc), std::nullopt});
  }
  hold(*entry);
  writeFetcherConfig(entry->config, ConfigFilename(kFetcherConfigDir, safename));
  Logf("AddOrRefcountFetcherConfig done for {}\n", safename);
}

void FetcherClient::ReadBack() {
  auto& configs = fetcherConfig_.PeekMutable();
  ReadBackRecords<types::FetcherConfig>(kFetcherConfigDir, [&](types::FetcherConfig&& fc) {
    if (!IsSafeRecordKey(fc.Safename)) return;
    if (fc.RefCount > 0) unclaimed_[fc.Safename] = fc.RefCount;
    configs.Put(Entry{std::move(fc), std::nullopt});
  });
}

void FetcherClient::AddEarlierHolder(const std::string& safename) { earlier_[safename]++; }

bool FetcherClient::AdoptReference(const std::string& safename) {
  if (auto e = earlier_.find(safename); e != earlier_.end() && --e->second == 0) earlier_.erase(e);
  Entry* entry = fetcherConfig_.PeekMutable().FindMutable(safename);
  if (entry == nullptr) return false;
  takeUnclaimed(safename);
  uint64_t holders = hold(*entry);
  // An add of this run may have taken over the reference that this status records.
  if (holders > entry->config.RefCount) {
    entry->config.RefCount = holders;
    writeFetcherConfig(entry->config, ConfigFilename(kFetcherConfigDir, safename));
  }
  return true;
}

void FetcherClient::ReleaseUnclaimed() {
  auto& configs = fetcherConfig_.PeekMutable();
  for (auto u = unclaimed_.begin(); u != unclaimed_.end();) {
    const std::string safename = u->first;
    if (earlier_.count(safename) != 0) {  // a status not met yet may hold it
      ++u;
      continue;
    }
    u = unclaimed_.erase(u);
    const Entry* entry = configs.Find(safename);
    if (entry == nullptr || entry->holders) continue;
    Logf("ReleaseUnclaimed: no holder for fetcher config {}\n", safename);
    configs.Erase(safename);
    RemoveConfigFile(ConfigFilename(kFetcherConfigDir, safename));
  }
}

bool FetcherClient::takeUnclaimed(const std::string& safename) {
  auto it = unclaimed_.find(safename);
  if (it == unclaimed_.end()) return false;
  if (--it->second == 0) unclaimed_.erase(it);
  return true;
}

void FetcherClient::writeFetcherConfig(const types::FetcherConfig& config, const std::string& configFilename) {
  WriteConfigRecord(config, configFilename);
}

void FetcherClient::MaybeRemoveFetcherConfig(const std::string& safename) {
  Logf("MaybeRemoveFetcherConfig for {}\n", safename);
  auto& configs = fetcherConfig_.Use("create Fetcher config map\n");
  Entry* entry = configs.FindMutable(safename);
  if (entry == nullptr) {
    Logf("Fetcher config missing for remove for {}\n", safename);
    return;
  }
  // The config stays while another storage entry still holds a reference on it.
  // Statuses of an earlier run not met yet count as holders too.
  const uint64_t held = entry->holders.value_or(0);
  const uint64_t earlier = earlier_.count(safename) != 0 ? earlier_[safename] : 0;
  if (held > 1 || earlier > 0) {
    if (held > 0) --*entry->holders;
    Logf("MaybeRemoveFetcherConfig kept for {}: {} holders remain\n", safename, (held > 0 ? held - 1 : 0) + earlier);
    return;
  }
  if (keepEveryImage_) {
    if (held > 0) --*entry->holders;
    Logf("MaybeRemoveFetcherConfig kept for {}: a status of the earlier run could not be read\n", safename);
    return;
  }
  unclaimed_.erase(safename);
  configs.Erase(safename);
  RemoveConfigFile(ConfigFilename(kFetcherConfigDir, safename));
  Logf("MaybeRemoveFetcherConfig done for {}\n", safename);
}

void FetcherClient::handleFetcherStatusModify(const std::string& /*statusFilename*/, types::Record& statusArg) {
  auto* status = dynamic_cast<types::FetcherStatus*>(&statusArg);
  if (status == nullptr) types::log::Fatalf("Can only handle FetcherStatus");
  Logf("handleFetcherStatusModify for {}\n", status->Safename);
  if (status->PendingAdd || status->PendingModify || status->PendingDelete) {
    Logf("handleFetcherStatusModify skipping due to Pending* for {}\n", status->Safename);
    return;
  }
  const std::string key = status->Safename;
  auto& statuses = fetcherStatus_.Use("create fetcher map\n");
  auto it = statuses.find(key);
  bool taken = false;
  if (it == statuses.end()) {
    Printf("fetcher map add for {}\n", static_cast<int>(status->State));
    taken = true;
  } else if (it->second.State != status->State) {
    Printf("fetcher map changed from {} to {}\n", static_cast<int>(it->second.State),
           static_cast<int>(status->State));
    taken = true;
  }
  if (taken) {
    statuses.insert_or_assign(key, FetcherState{status->State, std::move(status->LastErr), status->LastErrTime});
    agent_.store.updateAIStatusSafename(key);
  }
  Logf("handleFetcherStatusModify done for {}\n", key);
}

void FetcherClient::handleFetcherStatusDelete(const std::string& statusFilename) {
  Logf("handleFetcherStatusDelete for {}\n", statusFilename);
  auto& statuses = fetcherStatus_.PeekMutable();
  auto it = statuses.find(statusFilename);
  if (it == statuses.end()) {
    Logf("handleFetcherStatusDelete for {} - not found\n", statusFilename);
  } else {
    Printf("fetcher map delete for {}\n", static_cast<int>(it->second.State));
    statuses.erase(it);
    agent_.store.removeAIStatusSafename(statusFilename);
  }
  Logf("handleFetcherStatusDelete done for {}\n", statusFilename);
}

void FetcherClient::handleDNSModify(const std::string& statusFilename, types::Record& statusArg) {
  if (statusFilename != "global") {
    Printf("handleDNSModify: ignoring {}\n", statusFilename);
    return;
  }
  auto* status = dynamic_cast<types::DeviceNetworkStatus*>(&statusArg);
  if (status == nullptr) types::log::Fatalf("Can only handle DeviceNetworkStatus");
  Logf("handleDNSModify for {}\n", statusFilename);
  globalStatus_ = *status;
  Logf("handleDNSModify done for {}\n", statusFilename);
}

void FetcherClient::handleDNSDelete(const std::string& statusFilename) {
  Logf("handleDNSDelete for {}\n", statusFilename);
  if (statusFilename == "global") {
    globalStatus_.UplinkStatus.emplace();
    Logf("handleDNSDelete done for {}\n", statusFilename);
  } else {
    Printf("handleDNSDelete: ignoring {}\n", statusFilename);
  }
}

const FetcherState* FetcherClient::LookupFetcherStatus(const std::string& safename) const {
  auto it = fetcherStatus_.Peek().find(safename);
  return it == fetcherStatus_.Peek().end() ? nullptr : &it->second;
}

const types::FetcherConfig* FetcherClient::LookupFetcherConfig(const std::string& safename) const {
  const Entry* entry = fetcherConfig_.Peek().Find(safename);
  return entry == nullptr ? nullptr : &entry->config;
}

}  // namespace appsteward
