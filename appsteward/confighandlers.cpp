// Config handlers of appsteward: refuse what cannot be served, take over a status of an earlier
// run, and hand the instance to the store.
#include "appsteward/confighandlers.h"

#include "appsteward/fixeddirs.h"
#include "appsteward/refusal.h"
#include "types/log.h"
#include "watch/inputcounts.h"

namespace appsteward {

using types::log::Logf;
using types::log::Printf;
using types::log::Warnf;

namespace {

// False for a config that cannot be served: logged, and the error put into the instance's
// status. A held instance keeps what it has; a new one gets a failed status without entries,
// which deleting the config removes.
// `fromFile`: the status file read with the config, taken over first when the store has not met
// the instance yet, so that what it records of the siblings is kept.
bool servable(Agent& agent, const types::AppInstanceConfig& config, const types::AppInstanceStatus* fromFile) {
  const std::string refusal = RefusalOf(config);
  if (refusal.empty()) return true;
  const std::string key = config.Key();
  Warnf("Refusing config {}: {}\n", key, refusal);
  // RefusalOf refuses what exceeds a bound of the config or of a record derived from it (and,
  // rarely, a config whose derived records did not fit in memory, counted with them).
  watch::CountRefusal(kConfigDir, watch::Refusal::kOverBound);
  if (fromFile != nullptr) agent.store.AdoptStatus(key, *fromFile);
  types::AppInstanceStatus status;
  const types::AppInstanceStatus* held = agent.store.LookupStatus(key);
  if (held != nullptr) {
    status = *held;
  } else {
    status.UUIDandVersion = config.UUIDandVersion;
    if (config.DisplayName.size() <= kMaxRefusedDisplayName) status.DisplayName = config.DisplayName;
    status.StorageStatusList.emplace();
    status.EIDList.emplace();
    status.State = types::SwStateFailed;
  }
  status.Error = "config refused: " + refusal;
  status.ErrorTime = types::Time::Now();
  // A new instance is held as published, error included, so that the metrics count it in error.
  if (held == nullptr) agent.store.AdoptStatus(key, status);
  writeAppInstanceStatus(status, StatusFilename(key));
  return false;
}

}  // namespace

void handleCreate(Agent& agent, const std::string& /*statusFilename*/, types::AppInstanceConfig& config) {
  if (!servable(agent, config, nullptr)) return;
  Logf("handleCreate({}) for {}\n", config.UUIDandVersion, config.DisplayName);
  agent.store.AddOrUpdateConfig(config.Key(), config);
  Logf("handleCreate done for {}\n", config.DisplayName);
}

void handleModify(Agent& agent, const std::string& statusFilename, types::AppInstanceConfig& config,
                  types::AppInstanceStatus& status) {
  if (!servable(agent, config, &status)) return;
  Logf("handleModify({}) for {}\n", config.UUIDandVersion, config.DisplayName);
  const std::string key = config.Key();
  if (config.UUIDandVersion.Version == status.UUIDandVersion.Version) {
    Printf("Same version {} for {}\n", config.UUIDandVersion.Version, statusFilename);
    // After a restart the store has not met the instance yet: take over its status and keep
    // managing it under the config.
    if (!agent.store.HoldsConfig(key)) {
      agent.store.AdoptStatus(key, status, agent.TakeHeldStatusText(statusFilename));
      agent.store.AddOrUpdateConfig(key, config);
      Logf("handleModify done for {}\n", config.DisplayName);
    }
    return;
  }
  // A status of an earlier run is taken over first, so the new config applies to what it holds.
  // The store writes it under the new version, once, in this turn.
  agent.store.AdoptStatus(key, status);
  agent.store.AddOrUpdateConfig(key, config);
  Logf("handleModify done for {}\n", config.DisplayName);
}

void handleDelete(Agent& agent, const std::string& statusFilename, types::AppInstanceStatus& status) {
  Logf("handleDelete({}) for {}\n", status.UUIDandVersion, status.DisplayName);
  writeAppInstanceStatus(status, statusFilename);
  // A status of an earlier run whose config went while the agent was down is taken apart.
  agent.store.AdoptStatus(status.Key(), status);
  agent.store.RemoveConfig(status.Key());
  Logf("handleDelete done for {}\n", status.DisplayName);
}

}  // namespace appsteward
