// How netweaver answers one AppNetworkConfig: the networks as configured, each with a bridge,
// a virtual interface and a locally administered MAC that stay the same for the instance.
#pragma once

#include <cstdint>
#include <string>

#include "types/networktypes.h"

namespace devkit {

// The status for `config` with application number `appNum` (at least 1). Underlay networks
// are numbered first, then overlays, in the order the domain lists its interfaces.
types::AppNetworkStatus BuildAppNetworkStatus(const types::AppNetworkConfig& config, int64_t appNum);

// "02:xx:xx:xx:xx:xx"-style text: a unicast, locally administered address derived from the
// instance and the network's position, so it is the same every time.
std::string MacFor(const types::Uuid& instance, int64_t position);

}  // namespace devkit
