// Test helper: collects everything the logger writes while it is alive.
#pragma once

#include "types/testing/logcapture.h"

namespace keymint::testing {

using CapturedOutput = types::testing::LogCapture;

}  // namespace keymint::testing
