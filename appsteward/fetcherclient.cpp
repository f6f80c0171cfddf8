// Fetcher client and uplink choice.
#include "appsteward/fetcherclient.h"

#include "appsteward/clientfiles.h"
#include "appsteward/fixeddirs.h"
#include "types/log.h"

namespace appsteward {

using types::log::Logf;
using types::log::Printf;
using types::log::Warnf;

// Images are shared by safename: the first request writes the config, and later ones only add a
// reference to it. Each call that gets past the name check takes one reference, to be given back
// through MaybeRemoveFetcherConfig.
void FetcherClient::AddOrRefcountFetcherConfig(const std::string& safename, const types::StorageConfig& sc) {
  Logf("AddOrRefcountFetcherConfig for {}\n", safename);
  if (!IsSafeRecordKey(safename)) {
    // doInstall refuses such entries first; this keeps any other caller inside our directories.
    Warnf("AddOrRefcountFetcherConfig refused for {}: not a single path element\n", safename);
    return;
  }
  auto& configs = fetcherConfig_.Use("create fetcher config map\n");
  // The uplink is chosen at the first add of the process and at every add while none is chosen;
  // since no uplink is chosen before the first add, the one test covers both.
  if (downloadIfName_.empty()) {
    // If no uplink is found the add still goes on, with an empty IfName in a new config, and the
    // next add tries again.
    types::Result<std::string> uplink = types::GetUplinkFree(globalStatus_.UplinkStatus, 0);
    if (uplink) {
      downloadIfName_ = *uplink;
      Logf("Using interface {} for image download\n", downloadIfName_);
    } else {
      downloadIfName_.clear();
      Logf("No FreeUplinks - trying any uplink");
    }
  }
  auto found = configs.find(safename);
  // A count read back from the file already includes this reference, so neither RefCount nor the
  // file changes. With 2 read back, an add that takes one over leaves it at 2.
  if (found != configs.end() && references_.TakeUnclaimed(safename)) {
    Logf("AddOrRefcountFetcherConfig: reference of an earlier run taken over for {}\n", safename);
    references_.Hold(safename);
    Logf("AddOrRefcountFetcherConfig done for {}\n", safename);
    return;
  }
  types::FetcherConfig* config = nullptr;
  // For a known image just the count moves, say from 1 to 2. The URL, credentials and interface of
  // the first request stay, whatever this entry holds.
  if (found != configs.end()) {
    config = &found->second;
    Printf("fetcher config exists for {} refcount {}\n", safename, config->RefCount);
    config->RefCount++;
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
    // Points at the stored record, since the local one has been moved from. Both branches then
    // share the write below.
    config = &configs.insert_or_assign(safename, std::move(fc)).first->second;
  }
  references_.Hold(safename);
  // Written for an existing config too, because RefCount is part of the record.
  WriteConfigRecord(*config, ConfigFilename(kFetcherConfigDir, safename));
  Logf("AddOrRefcountFetcherConfig done for {}\n", safename);
}

// Restores the configs of an earlier run with their counts as unclaimed references. Adds and
// adopted statuses then claim them, and ReleaseUnclaimed settles what is left.
void FetcherClient::ReadBack() {
  auto& configs = fetcherConfig_.PeekMutable();
  ReadBackRecords<types::FetcherConfig>(kFetcherConfigDir, [&](types::FetcherConfig&& fc) {
    // The name is used later to build the path of the config file, so one that is not a single
    // path element is left out.
    if (!IsSafeRecordKey(fc.Safename)) return;
    references_.AddUnclaimed(fc.Safename, fc.RefCount);
    // A copy serves as the key, because moving the name out of the record would leave the stored
    // config without its Safename.
    std::string safename = fc.Safename;
    configs.insert_or_assign(std::move(safename), std::move(fc));
  });
}

void FetcherClient::AddEarlierHolder(const std::string& safename) { references_.AddEarlierHolder(safename); }

// Takes a reference for a status of the earlier run. False means that there is no config for the
// image and no reference was taken.
bool FetcherClient::AdoptReference(const std::string& safename) {
  // Done before the lookup, so that the status stops counting as an earlier holder even when its
  // config is missing.
  references_.MeetEarlierHolder(safename);
  auto found = fetcherConfig_.PeekMutable().find(safename);
  if (found == fetcherConfig_.Peek().end()) return false;
  references_.TakeUnclaimed(safename);
  const uint64_t holders = references_.Hold(safename);
  // An add of this run may have taken over the reference that this status records.
  types::FetcherConfig& config = found->second;
  // Say RefCount was read back as 1 and an add took that reference over. Adopting the status then
  // makes 2 holders, so the count is raised to 2 and written.
  if (holders > config.RefCount) {
    config.RefCount = holders;
    WriteConfigRecord(config, ConfigFilename(kFetcherConfigDir, safename));
  }
  return true;
}

// Belongs after the earlier statuses have been adopted; before that, a config still in use could
// look unheld.
void FetcherClient::ReleaseUnclaimed() {
  auto& configs = fetcherConfig_.PeekMutable();
  const std::vector<std::string> unheld = references_.SettleUnclaimed(
      [&](const std::string& safename) { return configs.count(safename) != 0 ? &safename : nullptr; });
  // These names are the vector's own strings, so they remain usable after the erase from the map.
  for (const std::string& safename : unheld) {
    Logf("ReleaseUnclaimed: no holder for fetcher config {}\n", safename);
    configs.erase(safename);
    RemoveConfigFile(ConfigFilename(kFetcherConfigDir, safename));
  }
}

// Whether the config goes is decided by the holders that references_ counts, not by the RefCount
// in the record.
void FetcherClient::MaybeRemoveFetcherConfig(const std::string& safename) {
  Logf("MaybeRemoveFetcherConfig for {}\n", safename);
  auto& configs = fetcherConfig_.Use("create Fetcher config map\n");
  auto found = configs.find(safename);
  if (found == configs.end()) {
    Logf("Fetcher config missing for remove for {}\n", safename);
    return;
  }
  // The config stays while another storage entry still holds a reference on it.
  // Statuses of an earlier run not met yet count as holders too.
  if (const uint64_t remaining = references_.Release(safename); remaining > 0) {
    Logf("MaybeRemoveFetcherConfig kept for {}: {} holders remain\n", safename, remaining);
    return;
  }
  // The unread status may have held this image, so the config is kept even with no known holder.
  if (references_.KeepsEverything()) {
    Logf("MaybeRemoveFetcherConfig kept for {}: a status of the earlier run could not be read\n", safename);
    return;
  }
  // Otherwise a leftover reference could outlive the config. After a fresh add of the same image,
  // the second add would take it for its own and not raise RefCount.
  references_.ForgetUnclaimed(safename);
  configs.erase(found);
  RemoveConfigFile(ConfigFilename(kFetcherConfigDir, safename));
  Logf("MaybeRemoveFetcherConfig done for {}\n", safename);
}

// Stores a status in full when the image is new or its State has changed, and only then reports
// the image as affected.
Affected FetcherClient::OnStatusModified(types::FetcherStatus& status) {
  Logf("handleFetcherStatusModify for {}\n", status.Safename);
  if (status.PendingAdd || status.PendingModify || status.PendingDelete) {
    Logf("handleFetcherStatusModify skipping due to Pending* for {}\n", status.Safename);
    return {};
  }
  const std::string key = status.Safename;
  std::string closing = fmt::format("handleFetcherStatusModify done for {}\n", key);
  auto& statuses = fetcherStatus_.Use("create fetcher map\n");
  auto it = statuses.find(key);
  bool taken = false;
  if (it == statuses.end()) {
    Printf("fetcher map add for {}\n", static_cast<int>(status.State));
    taken = true;
  } else if (it->second.State != status.State) {
    Printf("fetcher map changed from {} to {}\n", static_cast<int>(it->second.State), static_cast<int>(status.State));
    taken = true;
  }
  // Here the entry exists and its State is the same. If Size goes from 10 to 20, the sizes are
  // updated in place and no instance is reported.
  if (!taken) {
    // The download's progress alone changes no instance; the metrics show it.
    it->second.Size = status.Size;
    it->second.ReservedSpace = status.ReservedSpace;
    return Affected::Nothing(std::move(closing));
  }
  statuses.insert_or_assign(key, FetcherState{status.State, std::move(status.LastErr), status.LastErrTime, status.Size,
                                              status.ReservedSpace});
  return Affected::Image(key, false, std::move(closing));
}

// An image without a stored status affects nobody. Otherwise its status is dropped and the image
// is reported as gone.
Affected FetcherClient::OnStatusDeleted(const std::string& key) {
  Logf("handleFetcherStatusDelete for {}\n", key);
  std::string closing = fmt::format("handleFetcherStatusDelete done for {}\n", key);
  auto& statuses = fetcherStatus_.PeekMutable();
  auto it = statuses.find(key);
  if (it == statuses.end()) {
    Logf("handleFetcherStatusDelete for {} - not found\n", key);
    return Affected::Nothing(std::move(closing));
  }
  Printf("fetcher map delete for {}\n", static_cast<int>(it->second.State));
  statuses.erase(it);
  return Affected::Image(key, true, std::move(closing));
}

void FetcherClient::OnDeviceNetworkModified(const std::string& key, types::DeviceNetworkStatus& status) {
  if (key != "global") {
    Printf("handleDNSModify: ignoring {}\n", key);
    return;
  }
  Logf("handleDNSModify for {}\n", key);
  // The new uplinks matter only while no download interface is chosen; a name already in
  // downloadIfName_ stays.
  globalStatus_ = std::move(status);
  Logf("handleDNSModify done for {}\n", key);
}

void FetcherClient::OnDeviceNetworkDeleted(const std::string& key) {
  Logf("handleDNSDelete for {}\n", key);
  if (key == "global") {
    // Leaves a list that is present but empty, so a later choice finds no uplink from the deleted
    // status.
    globalStatus_.UplinkStatus.emplace();
    Logf("handleDNSDelete done for {}\n", key);
  } else {
    Printf("handleDNSDelete: ignoring {}\n", key);
  }
}

// Totals are summed afresh on each call from the stored statuses. Two images at 100 of 400 and 50
// of 50 bytes give 150 downloaded and 450 expected; with no images both are 0.
void FetcherClient::Metrics(types::metrics::Exposition& out) const {
  ImagesByState images;
  int64_t downloaded = 0;
  int64_t expected = 0;
  for (const auto& [safename, state] : fetcherStatus_.Peek()) {
    images.Count(state.State);
    downloaded += static_cast<int64_t>(state.Size);
    expected += static_cast<int64_t>(state.ReservedSpace);
  }
  images.Render(out, "appsteward_image_fetches", "Images that fetcher reports, by the state of their download.");
  out.Family("appsteward_image_downloaded_bytes", "gauge", "Bytes that fetcher reports downloaded, over its images.");
  out.Sample("appsteward_image_downloaded_bytes", {}, downloaded);
  out.Family("appsteward_image_expected_bytes", "gauge",
             "Bytes that fetcher reserves for its images: each one's whole size once known, else its size bound.");
  out.Sample("appsteward_image_expected_bytes", {}, expected);
}

// The pointer is good until the image's status is deleted. Its sizes may change in between, as
// progress is written in place.
const FetcherState* FetcherClient::LookupFetcherStatus(const std::string& safename) const {
  auto it = fetcherStatus_.Peek().find(safename);
  return it == fetcherStatus_.Peek().end() ? nullptr : &it->second;
}

}  // namespace appsteward
