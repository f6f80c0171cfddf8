// A fresh temporary directory for a test, removed with all it holds when the test is done.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
 public:
  // A directory named `<prefix>-XXXXXX` under `base` (by default the system's temporary directory).
  explicit TempDir(const std::string& prefix = "test", const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Creates `name` below the directory (mode 0700) and gives its path.
  std::string Subdir(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace testsupport
