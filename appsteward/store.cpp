// The instance store.
#include "appsteward/store.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "appsteward/agent.h"
#include "appsteward/derivedrecords.h"
#include "appsteward/fixeddirs.h"
#include "appsteward/imagesbystate.h"
#include "appsteward/machine.h"
#include "types/instancebounds.h"
#include "types/log.h"
#include "types/recordfile.h"

namespace appsteward {

using types::log::Logf;
using types::log::Printf;
using types::log::Warnf;

std::string StatusFilename(const std::string& uuidStr) { return std::string(kStatusDir) + "/" + uuidStr + ".json"; }

void writeAppInstanceStatus(const types::AppInstanceStatus& status, const std::string& statusFilename) {
  // A status over the read bound could never be read back, by us after a restart nor by our
  // watcher when its config goes. The bounds on copied texts keep this from happening; the
  // bound of the write is the last guard.
  types::WriteStatusRecordOrEnd(status, statusFilename, kWriterName);
}

bool fitsFileLocation(const std::string& location, const std::string& uuidStr) {
  const size_t size = encodedSize(location) - 2;
  if (size <= types::kMaxCopiedFileLocation) return true;
  Warnf("Refusing ActiveFileLocation of {} bytes for {}: more than {} by {}\n", size, uuidStr,
        types::kMaxCopiedFileLocation, size - types::kMaxCopiedFileLocation);
  return false;
}

std::string appendError(const std::string& allErrors, const std::string& prefix, const std::string& lasterr) {
  return fmt::format("{}{}: {}\n\n", allErrors, prefix, lasterr);
}

types::EIDStatusDetails givenIdentityOf(const types::EIDOverlayConfig& overlay) {
  types::EIDStatusDetails given;
  static_cast<types::EIDAllocation&>(given) = overlay;
  given.IID = overlay.IID;
  given.LispSignature = overlay.LispSignature;
  given.PemCert = overlay.PemCert;
  given.PemPrivateKey = overlay.PemPrivateKey;
  return given;
}

types::AppInstanceStatus newStatusFrom(const types::AppInstanceConfig& config) {
  types::AppInstanceStatus status;
  status.UUIDandVersion = config.UUIDandVersion;
  status.DisplayName = config.DisplayName;
  status.StorageStatusList.emplace();
  if (config.StorageConfigList) {
    for (const types::StorageConfig& sc : *config.StorageConfigList) {
      auto ss = std::make_shared<types::StorageStatus>();
      ss->DownloadURL = sc.DownloadURL;
      ss->ImageSha256 = sc.ImageSha256;
      ss->Target = sc.Target;
      status.StorageStatusList->push_back(std::move(ss));
    }
  }
  status.EIDList.emplace();
  if (config.OverlayNetworkList) {
    for (size_t i = 0; i < config.OverlayNetworkList->size(); ++i) {
      status.EIDList->push_back(std::make_shared<types::EIDStatusDetails>());
    }
  }
  return status;
}

void Store::initMaps() {
  if (!configs_) {
    Printf("create AIC map\n");
    configs_.emplace();
  }
  if (!statuses_) {
    Printf("create AIS map\n");
    statuses_.emplace();
  }
}

void Store::AddOrUpdateConfig(const std::string& uuidStr, types::AppInstanceConfig config) {
  Logf("addOrUpdateConfig for {}\n", uuidStr);
  initMaps();
  bool added = false;
  bool changed = false;
  auto it = configs_->find(uuidStr);
  if (it != configs_->end()) {
    if (!(it->second == config)) {
      Printf("AI config changed for {}\n", uuidStr);
      changed = true;
    }
  } else {
    Printf("AI config add for {}\n", uuidStr);
    added = true;
    changed = true;
  }
  if (changed) {
    if (it != configs_->end()) {
      unindexConfig(uuidStr, it->second);
      it->second = std::move(config);
    } else {
      it = configs_->emplace(uuidStr, std::move(config)).first;
    }
    indexConfig(it->first, it->second);
  }
  const types::AppInstanceConfig& stored = it->second;
  auto st = statuses_->find(uuidStr);
  bool unwritten = false;  // the status changed here and is not on disk yet
  if (added && st == statuses_->end()) {
    st = statuses_->emplace(uuidStr, newStatusFrom(stored)).first;
    indexStatus(st->first, st->second);
    unwritten = true;
  } else if (changed && st != statuses_->end() && !(st->second.UUIDandVersion == stored.UUIDandVersion)) {
    // The accepted config's version is the one the status publishes from now on.
    st->second.UUIDandVersion = stored.UUIDandVersion;
    unwritten = true;
  }
  // The step below mostly changes the status again in this same turn: it is written once, after.
  const bool written = changed && UpdateInstance(uuidStr);
  adoptedFile_.reset();
  if (unwritten && !written) writeAppInstanceStatus(statuses_->at(uuidStr), StatusFilename(uuidStr));
  Logf("addOrUpdateConfig done for {}\n", uuidStr);
}

bool Store::AdoptStatus(const std::string& uuidStr, const types::AppInstanceStatus& fromFile,
                        std::optional<std::string> fileText) {
  adoptedFile_.reset();
  initMaps();
  if (statuses_->count(uuidStr) != 0) return false;
  types::AppInstanceStatus status = types::DeepCopy(fromFile);
  if (!status.StorageStatusList) status.StorageStatusList.emplace();
  if (!status.EIDList) status.EIDList.emplace();
  bool cleared = false;
  for (const auto& ss : *status.StorageStatusList) {
    const std::string safename = types::UrlToSafename(ss->DownloadURL, ss->ImageSha256);
    if (ss->HasFetcherRef && !agent_.fetcher.AdoptReference(safename)) {
      Logf("adoptStatus for {}: no fetcher config held for {}; reference cleared\n", uuidStr, safename);
      ss->HasFetcherRef = false;
      cleared = true;
    }
    if (ss->HasImgcheckRef && !agent_.imgcheck.AdoptReference(safename, ss->ImageSha256)) {
      Logf("adoptStatus for {}: no imgcheck config held for {}; reference cleared\n", uuidStr, ss->ImageSha256);
      ss->HasImgcheckRef = false;
      cleared = true;
    }
  }
  Logf("adoptStatus for {}: status of an earlier run taken over\n", uuidStr);
  auto st = statuses_->emplace(uuidStr, std::move(status)).first;
  indexStatus(st->first, st->second);
  if (cleared) {
    writeAppInstanceStatus(st->second, StatusFilename(uuidStr));
  } else if (fileText) {
    adoptedFile_ = AdoptedFile{uuidStr, std::move(*fileText)};
  }
  return true;
}

void Store::RemoveConfig(const std::string& uuidStr) {
  Logf("removeConfig for {}\n", uuidStr);
  if (!configs_ || configs_->find(uuidStr) == configs_->end()) {
    Logf("AI config missing for remove for {}\n", uuidStr);
    // A status without its config (adopted at start, or a removal not finished) is taken
    // apart all the same.
    if (statuses_ && statuses_->count(uuidStr) != 0) RemoveInstance(uuidStr);
    return;
  }
  auto it = configs_->find(uuidStr);
  unindexConfig(uuidStr, it->second);
  configs_->erase(it);
  RemoveInstance(uuidStr);
  Logf("removeConfig done for {}\n", uuidStr);
}

bool Store::UpdateInstance(const std::string& uuidStr) {
  const types::AppInstanceConfig* config = LookupConfig(uuidStr);
  if (config == nullptr) {
    Logf("updateAIStatusUUID for {}: Missing AI Config\n", uuidStr);
    return false;
  }
  auto status = statuses_->find(uuidStr);
  if (status == statuses_->end()) {
    Logf("updateAIStatusUUID for {}: Missing AI Status\n", uuidStr);
    return false;
  }
  types::AppInstanceStatus working = status->second;  // shares the list entries
  if (!doUpdate(agent_, uuidStr, *config, working)) return false;
  Logf("updateAIStatusUUID status change for {}\n", uuidStr);
  status->second = std::move(working);
  writeStepStatus(uuidStr, status->second);
  return true;
}

void Store::writeStepStatus(const std::string& uuidStr, const types::AppInstanceStatus& status) {
  std::optional<AdoptedFile> adopted = std::move(adoptedFile_);
  adoptedFile_.reset();
  if (!adopted || adopted->uuidStr != uuidStr) {
    writeAppInstanceStatus(status, StatusFilename(uuidStr));
    return;
  }
  const std::string json = status.EncodeJson();
  if (json == adopted->text) return;  // the file already holds these bytes
  types::WriteStatusJsonOrEnd(json, StatusFilename(uuidStr), kWriterName);
}

void Store::RemoveInstance(const std::string& uuidStr) {
  if (!statuses_ || statuses_->find(uuidStr) == statuses_->end()) {
    Logf("removeAIStatusUUID for {}: Missing AI Status\n", uuidStr);
    return;
  }
  if (configs_ && configs_->count(uuidStr) != 0) {
    Logf("removeAIStatusUUID for {}: config still held, evaluating it again\n", uuidStr);
    UpdateInstance(uuidStr);
    return;
  }
  auto status = statuses_->find(uuidStr);
  types::AppInstanceStatus working = status->second;  // shares the list entries
  RemoveResult r = doRemove(agent_, uuidStr, working);
  if (r.changed) {
    Logf("removeAIStatusUUID status change for {}\n", uuidStr);
    status->second = working;
    writeAppInstanceStatus(status->second, StatusFilename(uuidStr));
  }
  if (r.del) {
    Logf("removeAIStatusUUID remove done for {}\n", uuidStr);
    const std::string filename = StatusFilename(uuidStr);
    if (int err = types::RemoveRecordFile(filename); err != 0) Logf("{}", types::SysErrorText("remove", filename, err));
    unindexStatus(uuidStr, status->second);
    statuses_->erase(status);
  }
}

void Store::UpdateInstancesOfImage(const std::string& safename) {
  Logf("updateAIStatusSafename for {}\n", safename);
  auto users = bySafename_.find(safename);
  if (users == bySafename_.end()) return;
  // The instances concerned, taken before any is evaluated.
  const std::vector<std::string> keys(users->second.configs.begin(), users->second.configs.end());
  for (const std::string& uuidStr : keys) {
    auto config = configs_->find(uuidStr);
    if (config == configs_->end()) continue;
    Printf("found AIC for UUID {}\n", config->second.UUIDandVersion.UUID);
    for (const types::StorageConfig& sc : *config->second.StorageConfigList) {
      if (types::UrlToSafename(sc.DownloadURL, sc.ImageSha256) == safename) {
        Printf("Found StorageConfig URL {} safename {}\n", sc.DownloadURL, safename);
        UpdateInstance(uuidStr);
        break;
      }
    }
  }
}

void Store::RemoveInstancesOfImage(const std::string& safename) {
  Logf("removeAIStatusSafename for {}\n", safename);
  auto users = bySafename_.find(safename);
  if (users == bySafename_.end()) return;
  // Each instance present now is visited at most once, also when a removal drops it from the status map.
  const std::vector<std::string> keys(users->second.statuses.begin(), users->second.statuses.end());
  for (const std::string& uuidStr : keys) {
    auto status = statuses_->find(uuidStr);
    if (status == statuses_->end()) continue;
    Printf("found AIS for UUID {}\n", status->second.UUIDandVersion.UUID);
    for (const auto& ss : *status->second.StorageStatusList) {
      if (types::UrlToSafename(ss->DownloadURL, ss->ImageSha256) == safename) {
        Printf("Found StorageStatus URL {} safename {}\n", ss->DownloadURL, safename);
        RemoveInstance(uuidStr);
        break;
      }
    }
  }
}

bool Store::KnowsInstance(const std::string& uuidStr) const {
  return LookupStatus(uuidStr) != nullptr || types::PathExists(StatusFilename(uuidStr)) ||
         types::PathExists(std::string(kConfigDir) + "/" + uuidStr + ".json");
}

const types::AppInstanceConfig* Store::LookupConfig(const std::string& uuidStr) const {
  if (!configs_) return nullptr;
  auto it = configs_->find(uuidStr);
  return it == configs_->end() ? nullptr : &it->second;
}

const types::AppInstanceStatus* Store::LookupStatus(const std::string& uuidStr) const {
  if (!statuses_) return nullptr;
  auto it = statuses_->find(uuidStr);
  return it == statuses_->end() ? nullptr : &it->second;
}

void Store::indexConfig(const std::string& uuidStr, const types::AppInstanceConfig& config) {
  if (!config.StorageConfigList) return;
  for (const types::StorageConfig& sc : *config.StorageConfigList) {
    bySafename_[types::UrlToSafename(sc.DownloadURL, sc.ImageSha256)].configs.insert(uuidStr);
  }
}

void Store::unindexConfig(const std::string& uuidStr, const types::AppInstanceConfig& config) {
  if (!config.StorageConfigList) return;
  for (const types::StorageConfig& sc : *config.StorageConfigList) {
    auto it = bySafename_.find(types::UrlToSafename(sc.DownloadURL, sc.ImageSha256));
    if (it == bySafename_.end()) continue;
    it->second.configs.erase(uuidStr);
    if (it->second.configs.empty() && it->second.statuses.empty()) bySafename_.erase(it);
  }
}

void Store::indexStatus(const std::string& uuidStr, const types::AppInstanceStatus& status) {
  if (!status.StorageStatusList) return;
  for (const auto& ss : *status.StorageStatusList) {
    bySafename_[types::UrlToSafename(ss->DownloadURL, ss->ImageSha256)].statuses.insert(uuidStr);
  }
}

void Store::unindexStatus(const std::string& uuidStr, const types::AppInstanceStatus& status) {
  if (!status.StorageStatusList) return;
  for (const auto& ss : *status.StorageStatusList) {
    auto it = bySafename_.find(types::UrlToSafename(ss->DownloadURL, ss->ImageSha256));
    if (it == bySafename_.end()) continue;
    it->second.statuses.erase(uuidStr);
    if (it->second.configs.empty() && it->second.statuses.empty()) bySafename_.erase(it);
  }
}

void Store::Metrics(types::metrics::Exposition& out) const {
  // State by activation: a fixed table, so a state no instance is in still reads 0.
  int64_t counts[types::SwStateMax][2] = {};
  out.Family("appsteward_instance_error_time_seconds", "gauge",
             "When each instance in error met its error, in seconds since the epoch.");
  int64_t inError = 0;
  if (statuses_) {
    for (const auto& [key, status] : *statuses_) {
      if (status.State < types::SwStateMax) ++counts[status.State][status.Activated ? 1 : 0];
      if (status.Error.empty()) continue;
      ++inError;
      out.Sample("appsteward_instance_error_time_seconds", {{"instance", key}}, status.ErrorTime.unixSeconds);
    }
  }
  out.Family("appsteward_instances", "gauge", "Instances by state and by activation.");
  for (int state = 0; state < types::SwStateMax; ++state) {
    for (int activated = 0; activated < 2; ++activated) {
      out.Sample("appsteward_instances", {{"activated", activated ? "true" : "false"}, {"state", kSwStateNames[state]}},
                 counts[state][activated]);
    }
  }
  out.Family("appsteward_instances_in_error", "gauge", "Instances whose status holds an error.");
  out.Sample("appsteward_instances_in_error", {}, inError);
}

}  // namespace appsteward
