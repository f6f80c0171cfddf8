// Activation and deactivation: network first, then domain, on the way up; domain first, then
// network, on the way down. Each call does what netweaver's and vmrunner's records allow now.
#include "appsteward/agent.h"
#include "appsteward/machine.h"
#include "types/instancebounds.h"
#include "types/log.h"

namespace appsteward {

using types::log::Logf;
using types::log::Warnf;

// Moves one instance a step towards running or stopped. The step functions do not wait: each gives
// out or withdraws the configs it can now, looks up the sibling's status, and returns early when
// that status does not allow the next stage. A later call starts from the top and gets further.
// The result is true when the step wrote to status, which carries the instance's state between
// calls.
bool doActivate(Agent& agent, const std::string& uuidStr, const types::AppInstanceConfig& config,
                types::AppInstanceStatus& status) {
  Logf("doActivate for {}\n", uuidStr);
  agent.network.MaybeAddAppNetworkConfig(config, status);
  const NetworkInterfaces* ns = agent.network.LookupAppNetworkStatus(uuidStr);
  if (ns == nullptr) {
    Logf("Waiting for AppNetworkStatus for {}\n", uuidStr);
    return false;
  }
  Logf("Done with AppNetworkStatus for {}\n", uuidStr);

  types::Status added = agent.domain.MaybeAddDomainConfig(config, ns);
  if (!added) {
    Logf("Error from MaybeAddDomainConfig for {}: {}\n", uuidStr, added.error().text);
    status.Error = types::CutCopiedText(added.error().text, types::kMaxInstanceError);
    // The failure arose in this call, so it takes the current time; an error from vmrunner keeps
    // vmrunner's own LastErrTime.
    status.ErrorTime = types::Time::Now();
    Logf("Waiting for DomainStatus Activated for {}\n", uuidStr);
    return true;
  }
  const DomainState* ds = agent.domain.LookupDomainStatus(uuidStr);
  if (ds == nullptr) {
    Logf("Waiting for DomainStatus for {}\n", uuidStr);
    return false;
  }
  // Not activated and no error means the domain is still starting, and false is returned because
  // status is untouched. An error also ends the step here, but with true.
  if (!ds->Activated) {
    bool tookError = false;
    if (!ds->LastErr.empty()) {
      Warnf("Received error from vmrunner for {}: {}\n", uuidStr, ds->LastErr);
      status.Error = types::CutCopiedText(ds->LastErr, types::kMaxInstanceError);
      status.ErrorTime = ds->LastErrTime;
      tookError = true;
    }
    Logf("Waiting for DomainStatus Activated for {}\n", uuidStr);
    return tookError;
  }

  // The domain runs: take over where its disks live, for every entry with the disk's digest.
  bool changed = false;
  for (const DomainState::Disk& disk : ds->Disks) {
    bool found = false;
    for (const auto& ss : *status.StorageStatusList) {
      if (ss->ImageSha256 != disk.ImageSha256) continue;
      // Set before the location is checked, so a location that does not fit is skipped without
      // being logged as a disk that matches no entry.
      found = true;
      if (!fitsFileLocation(disk.ActiveFileLocation, uuidStr)) continue;
      Logf("Found SSL ActiveFileLocation for {}: {}\n", uuidStr, disk.ActiveFileLocation);
      if (ss->ActiveFileLocation != disk.ActiveFileLocation) {
        Logf("Update SSL ActiveFileLocation for {}: {}\n", uuidStr, disk.ActiveFileLocation);
        ss->ActiveFileLocation = disk.ActiveFileLocation;
        changed = true;
      }
    }
    if (!found) Logf("No SSL ActiveFileLocation for {}: {}\n", uuidStr, disk.ActiveFileLocation);
  }
  Logf("Done with DomainStatus for {}\n", uuidStr);
  if (!status.Activated) {
    status.Activated = true;
    changed = true;
  }
  Logf("doActivate done for {}\n", uuidStr);
  return changed;
}

bool doInactivate(Agent& agent, const std::string& uuidStr, types::AppInstanceStatus& status) {
  Logf("doInactivate for {}\n", uuidStr);
  agent.domain.MaybeRemoveDomainConfig(uuidStr);
  if (const DomainState* ds = agent.domain.LookupDomainStatus(uuidStr)) {
    Logf("Waiting for DomainStatus removal for {}\n", uuidStr);
    // Only a domain that is down with an error is reported. In both cases the step ends here, so
    // the network config stays while the domain status exists.
    if (ds->Activated || ds->LastErr.empty()) return false;
    Warnf("Received error from vmrunner for {}: {}\n", uuidStr, ds->LastErr);
    status.Error = types::CutCopiedText(ds->LastErr, types::kMaxInstanceError);
    status.ErrorTime = ds->LastErrTime;
    return true;
  }
  Logf("Done with DomainStatus removal for {}\n", uuidStr);

  agent.network.MaybeRemoveAppNetworkConfig(uuidStr);
  if (agent.network.LookupAppNetworkStatus(uuidStr) != nullptr) {
    Logf("Waiting for AppNetworkStatus removal for {}\n", uuidStr);
    return false;
  }
  Logf("Done with AppNetworkStatus removal for {}\n", uuidStr);
  // Reached only when both statuses are gone; until then status still says Activated. True is
  // returned even if the flag was already false.
  status.Activated = false;
  Logf("doInactivate done for {}\n", uuidStr);
  return true;
}

// Configs and statuses both count: a config may have no status yet, and a status can outlast its
// config, as when doInactivate has withdrawn the domain config and vmrunner has not finished.
bool HasDomainOrNetwork(const Agent& agent, const std::string& uuidStr) {
  return agent.domain.HoldsDomainConfig(uuidStr) || agent.domain.LookupDomainStatus(uuidStr) != nullptr ||
         agent.network.HoldsAppNetworkConfig(uuidStr) || agent.network.LookupAppNetworkStatus(uuidStr) != nullptr;
}

}  // namespace appsteward
