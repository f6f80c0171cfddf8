// The instance machine: one step towards what the config asks for (doUpdate, with the install
// pipeline doInstall and the activation steps), or one step of taking the instance apart
// (doRemove, with doUninstall). Every step decides from the records as they are now, does what
// they allow and returns whether the instance's status is to be published; none waits.
//
// `status` is a working copy whose StorageStatusList and EIDList entries are shared with the
// stored status: changes to entries stay whatever the result, changes to the record's own
// fields (Activated, State, Error, ErrorTime) are kept only when the step reports a change.
#pragma once

#include <string>

#include "types/appinstancetypes.h"

namespace appsteward {

struct Agent;

struct InstallResult {
  bool changed = false;
  bool done = false;  // every image checked and every EID present
};

struct RemoveResult {
  bool changed = false;
  bool del = false;  // the instance is gone; its status is to be removed
};

bool doUpdate(Agent& agent, const std::string& uuidStr, const types::AppInstanceConfig& config,
              types::AppInstanceStatus& status);
InstallResult doInstall(Agent& agent, const std::string& uuidStr, const types::AppInstanceConfig& config,
                        types::AppInstanceStatus& status);

bool doActivate(Agent& agent, const std::string& uuidStr, const types::AppInstanceConfig& config,
                types::AppInstanceStatus& status);
bool doInactivate(Agent& agent, const std::string& uuidStr, types::AppInstanceStatus& status);

RemoveResult doRemove(Agent& agent, const std::string& uuidStr, types::AppInstanceStatus& status);
RemoveResult doUninstall(Agent& agent, const std::string& uuidStr, types::AppInstanceStatus& status);

// True while vmrunner or netweaver holds a config or status of the instance.
bool HasDomainOrNetwork(const Agent& agent, const std::string& uuidStr);

}  // namespace appsteward
