// Test helpers for the watch tests: capture of the log into memory, temporary directories.
#pragma once

#include <string>

#include "types/testing/logcapture.h"

namespace watch::testing {

// The log sent to an anonymous file while it lives (create it before any thread that logs starts).
using LogCapture = types::testing::LogCapture;

// A fresh directory under the system's temporary directory, removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Creates `name` below the directory (mode 0700) and gives its path.
  std::string Subdir(const std::string& name) const;

 private:
  std::string path_;
};

// Writes `content` to `path` in place (create or truncate), as a client without atomic
// replacement would.
void WriteInPlace(const std::string& path, const std::string& content);

}  // namespace watch::testing
