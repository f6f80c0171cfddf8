// The handlers of appsteward's own config directory ("/var/tmp/appsteward/config" against
// "/var/run/appsteward/status"): a config is refused into its instance's status when it cannot be
// served (appsteward/refusal.h), and otherwise handed to the store.
#pragma once

#include <string>

#include "appsteward/agent.h"
#include "types/appinstancetypes.h"

namespace appsteward {

void handleCreate(Agent& agent, const std::string& statusFilename, types::AppInstanceConfig& config);
// `status` is the instance's status file, read with the config.
void handleModify(Agent& agent, const std::string& statusFilename, types::AppInstanceConfig& config,
                  types::AppInstanceStatus& status);
void handleDelete(Agent& agent, const std::string& statusFilename, types::AppInstanceStatus& status);

}  // namespace appsteward
