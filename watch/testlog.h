// Test helpers for the watch tests: capture of the log into memory, temporary directories.
#pragma once

#include <string>

namespace watch::testing {

// Sends the log to an anonymous file while it lives; Text() gives what was logged so far.
// Create it before any thread that logs starts, and let those threads end before it goes.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const;
  // True when some logged line ends with `text` (after the time prefix).
  bool HasLine(const std::string& text) const;

 private:
  int fd_;
};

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
