// Client of vmrunner: one DomainConfig per instance, with its disks, boot images and network
// interfaces, rebuilt only when Activate flips; and the domain status map.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "appsteward/affected.h"
#include "appsteward/lazymap.h"
#include "appsteward/networkclient.h"
#include "types/appinstancetypes.h"
#include "types/domaintypes.h"
#include "types/networktypes.h"

namespace appsteward {

// Of a domain status, what an instance takes from it: whether the domain runs, its last error,
// and where each of its disks lives.
struct DomainState {
  struct Disk {
    std::string ImageSha256;
    std::string ActiveFileLocation;
  };
  bool Activated = false;
  std::string LastErr;
  types::Time LastErrTime;
  std::vector<Disk> Disks;

  explicit DomainState(types::DomainStatus&& status);
};

// The full path of the single entry of `locationDir`, or an error.
types::Result<std::string> locationFromDir(const std::string& locationDir);

class DomainClient {
 public:
  // Makes sure vmrunner holds a domain config with the config's Activate; `ns` may be null.
  types::Status MaybeAddDomainConfig(const types::AppInstanceConfig& aiConfig, const NetworkInterfaces* ns);
  void MaybeRemoveDomainConfig(const std::string& uuidStr);
  // At start: takes the configs an earlier run wrote back into the config map.
  void ReadBack();
  // After the start-up replay: removes the configs of instances that `knowsInstance` (by
  // instance key) does not know. Such a domain may run, or be about to (vmrunner starts what its
  // config directory holds at boot): the digests of its disks come back, for the caller to hold
  // until the domain's status goes (OnStatusDeleted hands them back in heldImagesGone) or, for
  // a domain without a status, until vmrunner has caught up (TakeOrphansWithoutDomain).
  std::vector<std::string> ReleaseUnclaimed(const std::function<bool(const std::string&)>& knowsInstance);
  // The digests held for the removed domains that have no status: given back by the caller once
  // vmrunner has dealt with the removals, when no such domain can start any more.
  std::vector<std::string> TakeOrphansWithoutDomain();

  // Handlers for vmrunner's status directory: the status map updated, and the instance handed back.
  Affected OnStatusModified(types::DomainStatus& status);
  Affected OnStatusDeleted(const std::string& key);

  const DomainState* LookupDomainStatus(const std::string& uuidStr) const;
  // A domain config is written for the instance.
  bool HoldsDomainConfig(const std::string& uuidStr) const { return domainConfig_.Peek().count(uuidStr) != 0; }

 private:
  // The Activate of each config written: all that decides whether it is written again. The rest
  // of the record lives in its file; keeping it here would cost most of a kilobyte per instance.
  LazyMap<std::unordered_map<std::string, bool>> domainConfig_;
  LazyMap<std::unordered_map<std::string, DomainState>> domainStatus_;
  // The disks of each config read back, until ReleaseUnclaimed.
  std::unordered_map<std::string, std::vector<std::string>> readBackDisks_;
  // Domains whose config ReleaseUnclaimed removed: the digests held for their disks.
  std::unordered_map<std::string, std::vector<std::string>> orphanDisks_;
};

}  // namespace appsteward
