// How `stewardctl status` shows the device's health: a table of the agents, the configs
// appsteward has not answered and the verdict; and its JSON form for scripts
// (docs/stewardctl-json.md).
#pragma once

#include <string>

#include "devkit/ctlhealth.h"

namespace devkit::ctl {

std::string StatusText(const DeviceHealth& health);
std::string StatusJson(const DeviceHealth& health);

}  // namespace devkit::ctl
