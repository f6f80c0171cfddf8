// Test helpers for the watch tests: capture of the log into memory, temporary directories.
#pragma once

#include <string>

#include "tests/support/tempdir.h"
#include "types/testing/logcapture.h"

namespace watch::testing {

// The log sent to an anonymous file while it lives (create it before any thread that logs starts).
using LogCapture = types::testing::LogCapture;

using TempDir = testsupport::TempDir;

// Writes `content` to `path` in place (create or truncate), as a client without atomic
// replacement would.
void WriteInPlace(const std::string& path, const std::string& content);

}  // namespace watch::testing
