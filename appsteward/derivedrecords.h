// The records appsteward derives from an instance config: its first status and the network
// config for netweaver. Shared by the store, the network client and the check that a config's
// derived records stay within what their readers accept.
#pragma once

#include "types/appinstancetypes.h"
#include "types/networktypes.h"

namespace appsteward {

// A first status made from a config: one entry per image and per overlay.
types::AppInstanceStatus newStatusFrom(const types::AppInstanceConfig& config);

// The network config of an instance, from its config (what was asked) and its status (the EIDs).
types::AppNetworkConfig buildAppNetworkConfig(const types::AppInstanceConfig& aiConfig,
                                              const types::AppInstanceStatus& aiStatus);

}  // namespace appsteward
