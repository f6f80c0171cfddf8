// Domain client.
#include "appsteward/domainclient.h"

#include <sys/stat.h>

#include <cerrno>

#include "appsteward/clientfiles.h"
#include "appsteward/fixeddirs.h"
#include "types/dirs.h"
#include "types/log.h"
#include "types/recordfile.h"
#include "types/types.h"

namespace appsteward {

using types::log::Logf;
using types::log::Printf;

// Only a directory with exactly one entry gives a path: entry "disk.img" in "d" comes back as
// "d/disk.img". The stat comes first so that a missing directory is logged and returned with the
// system's reason. MaybeAddDomainConfig passes errors from here straight to its caller.
types::Result<std::string> locationFromDir(const std::string& locationDir) {
  struct stat st;
  if (::stat(locationDir.c_str(), &st) != 0) {
    std::string err = types::SysErrorText("stat", locationDir, errno);
    Logf("Missing directory: {}, {}\n", locationDir, err);
    return types::Error{err};
  }
  types::Result<std::vector<std::string>> entries = types::ListDirectory(locationDir);
  if (!entries) {
    Logf("{}", entries.error().text);
    return entries.error();
  }
  // An empty directory is refused here too, since only a size of one passes. The front() below
  // relies on this.
  if (entries->size() != 1) {
    Logf("Multiple files in {}\n", locationDir);
    return types::Error{fmt::format("Multiple files in {}\n", locationDir)};
  }
  return locationDir + "/" + entries->front();
}

// Moves out of the status just what DomainState keeps, so the status is spent afterwards. Without
// a DiskStatusList, Disks stays empty.
DomainState::DomainState(types::DomainStatus&& status)
    : Activated(status.Activated), LastErr(std::move(status.LastErr)), LastErrTime(status.LastErrTime) {
  if (!status.DiskStatusList) return;
  Disks.reserve(status.DiskStatusList->size());
  for (types::DiskStatus& disk : *status.DiskStatusList) {
    Disks.push_back({std::move(disk.ImageSha256), std::move(disk.ActiveFileLocation)});
  }
}

namespace {

// An entry that names no target counts as a disk, so the unknown target error is left for names
// that are given but not recognised.
bool isDiskTarget(const std::string& target) { return target.empty() || target == "disk"; }

}  // namespace

// Builds the whole record in a local and touches the file and the map only at the end. An error on
// the way leaves the earlier config in place, and the next call tries again.
types::Status DomainClient::MaybeAddDomainConfig(const types::AppInstanceConfig& aiConfig,
                                                 const NetworkInterfaces* ns) {
  const std::string key = aiConfig.Key();
  Logf("MaybeAddDomainConfig for {} displayName {}\n", key, aiConfig.DisplayName);
  auto& configs = domainConfig_.Use("create Domain config map\n");
  auto it = configs.find(key);
  if (it != configs.end()) {
    // Activate alone is compared. With true on record and true asked, nothing is written, even if
    // disks or interfaces differ; with false asked, the whole record is built anew.
    if (it->second == aiConfig.Activate) {
      Printf("Domain config already exists for {}\n", key);
      Logf("MaybeAddDomainConfig done for {}\n", key);
      return {};
    }
    Printf("Domain config: Activate changed {}\n", key);
  } else {
    Printf("Domain config add for {}\n", key);
  }

  types::DomainConfig dc;
  dc.UUIDandVersion = aiConfig.UUIDandVersion;
  dc.DisplayName = aiConfig.DisplayName;
  dc.Activate = aiConfig.Activate;
  dc.AppNum = ns != nullptr ? ns->AppNum : 0;
  // Assigns the VmConfig base part only; the fields set above belong to DomainConfig itself and
  // stay as they are.
  static_cast<types::VmConfig&>(dc) = aiConfig.FixedResources;
  // The list is made present even for an instance without disks, so the push_back below can rely
  // on it.
  dc.DiskConfigList.emplace();
  if (aiConfig.StorageConfigList) {
    for (const types::StorageConfig& sc : *aiConfig.StorageConfigList) {
      // The digest names the checked image's directory: it must stay one path element.
      if (!types::IsSinglePathElement(sc.ImageSha256)) {
        types::Error err{
            fmt::format("Image digest \"{}\" of {} is not a single path element", sc.ImageSha256, sc.DownloadURL)};
        Logf("Got error {} for {}\n", err.text, aiConfig.DisplayName);
        return err;
      }
      // Looked up for every target. A disk entry does not use the path, as its record carries the
      // digest, but a missing image still stops the config here.
      types::Result<std::string> location = locationFromDir(kVerifiedDir + sc.ImageSha256);
      if (!location) return location.error();
      if (isDiskTarget(sc.Target)) {
        types::DiskConfig disk;
        disk.ImageSha256 = sc.ImageSha256;
        disk.ReadOnly = sc.ReadOnly;
        disk.Preserve = sc.Preserve;
        disk.Format = sc.Format;
        disk.Devtype = sc.Devtype;
        dc.DiskConfigList->push_back(std::move(disk));
      } else if (sc.Target == "kernel") {
        // The last entry wins: with two kernel entries the second one's location is kept, and the
        // log names both. The ramdisk and device tree follow the same rule.
        if (!dc.Kernel.empty()) {
          Logf("Overriding kernel {} with URL {} location {}\n", dc.Kernel, sc.DownloadURL, *location);
        }
        dc.Kernel = *location;
      } else if (sc.Target == "ramdisk") {
        if (!dc.Ramdisk.empty()) {
          Logf("Overriding ramdisk {} with URL {} location {}\n", dc.Ramdisk, sc.DownloadURL, *location);
        }
        dc.Ramdisk = *location;
      } else if (sc.Target == "device_tree") {
        if (!dc.DeviceTree.empty()) {
          Logf("Overriding device_tree {} with URL {} location {}\n", dc.DeviceTree, sc.DownloadURL, *location);
        }
        dc.DeviceTree = *location;
      } else {
        types::Error err{fmt::format("Unknown target {}", sc.Target)};
        Logf("Got error {} for {}\n", err.text, aiConfig.DisplayName);
        return err;
      }
    }
  }
  if (ns != nullptr) dc.VifList = ns->Vifs;  // underlay interfaces first, then overlay interfaces
  WriteConfigRecord(dc, ConfigFilename(kVmrunnerConfigDir, key));
  // Noted only after the record is written, because this value makes later calls with the same
  // Activate return early.
  configs.insert_or_assign(key, dc.Activate);
  Logf("MaybeAddDomainConfig done for {}\n", key);
  return {};
}

// Fills the same map that MaybeAddDomainConfig checks, so an instance whose Activate is unchanged
// since the earlier run gets no rewrite. The disk digests are set aside for ReleaseUnclaimed,
// since the map keeps only the flag.
void DomainClient::ReadBack() {
  auto& configs = domainConfig_.PeekMutable();
  ReadBackRecords<types::DomainConfig>(kVmrunnerConfigDir, [&](types::DomainConfig&& config) {
    configs.insert_or_assign(config.Key(), config.Activate);
    std::vector<std::string>& digests = readBackDisks_[config.Key()];
    if (config.DiskConfigList) {
      for (const types::DiskConfig& disk : *config.DiskConfigList) {
        if (!disk.ImageSha256.empty()) digests.push_back(disk.ImageSha256);
      }
    }
  });
}

// Needs ReadBack and the replayed domain statuses first: the one supplies the configs and their
// digests, the other tells which disks a domain really has.
std::vector<std::string> DomainClient::ReleaseUnclaimed(const std::function<bool(const std::string&)>& knowsInstance) {
  std::vector<std::string> orphans;
  // The keys are collected before the removals because MaybeRemoveDomainConfig erases from the map
  // this loop walks.
  for (const auto& [key, config] : domainConfig_.Peek()) {
    if (!knowsInstance(key)) orphans.push_back(key);
  }
  std::vector<std::string> held;
  for (const std::string& key : orphans) {
    Logf("ReleaseOrphans: no instance for Domain config {}\n", key);
    MaybeRemoveDomainConfig(key);
    // The disks of the domain that runs, or else those its config asked for.
    std::vector<std::string> digests = std::move(readBackDisks_[key]);
    // A status outranks the config, even when it lists no disks: the digests from the config are
    // then dropped and nothing is held for this domain.
    if (const DomainState* running = LookupDomainStatus(key)) {
      digests.clear();
      for (const DomainState::Disk& disk : running->Disks) {
        if (!disk.ImageSha256.empty()) digests.push_back(disk.ImageSha256);
      }
    }
    for (const std::string& digest : digests) {
      Logf("ReleaseOrphans: image {} held until the domain of {} is gone\n", digest, key);
      // Duplicates are kept on purpose of the count: if two orphans share a digest, it is returned
      // twice here and handed back once for each of them.
      held.push_back(digest);
    }
    if (!digests.empty()) orphanDisks_[key] = std::move(digests);
  }
  // Digests of the instances that are known are dropped here as well; they were needed for this
  // one pass only.
  readBackDisks_.clear();
  return held;
}

// Entries whose domain has a status stay behind for OnStatusDeleted. Each entry is erased as it is
// handed out, so a hold is given back once, by one of the two methods.
std::vector<std::string> DomainClient::TakeOrphansWithoutDomain() {
  std::vector<std::string> digests;
  for (auto it = orphanDisks_.begin(); it != orphanDisks_.end();) {
    if (LookupDomainStatus(it->first) != nullptr) {
      ++it;
      continue;
    }
    digests.insert(digests.end(), it->second.begin(), it->second.end());
    it = orphanDisks_.erase(it);
  }
  return digests;
}

// Removing an unknown key is logged and does nothing else. The argument must not refer to the
// map's own key, because it is still used after the erase.
void DomainClient::MaybeRemoveDomainConfig(const std::string& uuidStr) {
  Logf("MaybeRemoveDomainConfig for {}\n", uuidStr);
  auto& configs = domainConfig_.Use("create Domain config map\n");
  auto it = configs.find(uuidStr);
  if (it == configs.end()) {
    Logf("Domain config missing for remove for {}\n", uuidStr);
    return;
  }
  configs.erase(it);
  RemoveConfigFile(ConfigFilename(kVmrunnerConfigDir, uuidStr));
  Logf("MaybeRemoveDomainConfig done for {}\n", uuidStr);
}

Affected DomainClient::OnStatusModified(types::DomainStatus& status) {
  const std::string key = status.Key();
  Logf("handleDomainStatusModify for {}\n", key);
  // A status still in transition is not stored, so LookupDomainStatus goes on answering with the
  // last settled one.
  if (status.PendingAdd || status.PendingModify || status.PendingDelete) {
    Logf("handleDomainstatusModify skipped due to Pending* for {}\n", key);
    return {};
  }
  // The key was copied above because the status is moved from here.
  domainStatus_.Use("create Domain map\n").insert_or_assign(key, DomainState(std::move(status)));
  return Affected::Instance(key, false, fmt::format("handleDomainStatusModify done for {}\n", key));
}

Affected DomainClient::OnStatusDeleted(const std::string& key) {
  Logf("handleDomainStatusDelete for {}\n", key);
  std::string closing = fmt::format("handleDomainStatusDelete done for {}\n", key);
  auto& statuses = domainStatus_.PeekMutable();
  auto it = statuses.find(key);
  if (it == statuses.end()) {
    Logf("handleDomainStatusDelete for {} - not found\n", key);
    return Affected::Nothing(std::move(closing));
  }
  Printf("Domain map delete for {}\n", key);
  // Copied before the erase, which destroys the string that it->first refers to.
  std::string uuidStr = it->first;  // the status's own key
  statuses.erase(it);
  Affected affected = Affected::Instance(uuidStr, true, std::move(closing));
  // The domain is gone, so the digests that ReleaseUnclaimed held for its disks travel back with
  // the result. For a domain that was not an orphan there are none.
  if (auto orphan = orphanDisks_.find(uuidStr); orphan != orphanDisks_.end()) {
    affected.heldImagesGone = std::move(orphan->second);
    orphanDisks_.erase(orphan);
  }
  return affected;
}

// The pointer stays good until this entry is erased; a later status for the same key changes the
// state it points to.
const DomainState* DomainClient::LookupDomainStatus(const std::string& uuidStr) const {
  auto it = domainStatus_.Peek().find(uuidStr);
  return it == domainStatus_.Peek().end() ? nullptr : &it->second;
}

}  // namespace appsteward
