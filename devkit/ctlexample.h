// The instance config that `stewardctl example` prints for an operator to start from.
#pragma once

#include <string>

namespace devkit::ctl {

// A minimal AppInstanceConfig with a fresh UUID, one disk image, one overlay network with an
// allocated EID and one underlay network, explained by // comment lines (which apply accepts).
std::string ExampleConfig();

}  // namespace devkit::ctl
