// Temporary directories of tests.
#include "tests/support/tempdir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace testsupport {

// Makes a uniquely named directory and owns it until destruction. The constructor and Subdir throw
// when a directory cannot be made, while the destructor ignores errors.
TempDir::TempDir(const std::string& prefix, const std::string& base) {
  const std::string parent = base.empty() ? std::filesystem::temp_directory_path().string() : base;
  std::string pattern = parent + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Subdir(const std::string& name) const {
  std::string dir = path_ + "/" + name;
  if (::mkdir(dir.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + dir + " failed");
  return dir;
}

}  // namespace testsupport
