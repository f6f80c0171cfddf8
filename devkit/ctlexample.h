// The instance config that `stewardctl example` prints for an operator to start from.
#pragma once

#include <string>

#include "types/result.h"

namespace devkit::ctl {

// A minimal AppInstanceConfig with a fresh UUID, one disk image, one overlay network with an
// allocated EID and one underlay network, explained by // comment lines (which apply accepts).
// Its image fields are placeholders that its comments say to change.
std::string ExampleConfig();

// The same config with the file:// URL and the SHA-256 of the local image at `imagePath`
// filled in, so that it applies and runs as printed; an error when the file cannot be read.
types::Result<std::string> ExampleConfigForImage(const std::string& imagePath);

}  // namespace devkit::ctl
