// A small tmpfs mounted on a directory, which a test can fill up or make read-only and then mend,
// to see what an agent does when it cannot write its records.
#pragma once

#include <string>

namespace testsupport {

class BreakableFileSystem {
 public:
  // Mounts a 64 KiB tmpfs with mode 0700 on `dir` (inside the test's private namespace).
  explicit BreakableFileSystem(std::string dir);
  bool Mounted() const { return mounted_; }
  // Fills the file system up (readOnly false) or remounts it read-only (readOnly true).
  bool Break(bool readOnly);
  // Undoes what Break did.
  bool Mend();

 private:
  std::string dir_;
  bool mounted_ = false;
  bool readOnly_ = false;
};

}  // namespace testsupport
