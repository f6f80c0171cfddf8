// Log capture and temporary directories for the watch tests.
#include "watch/testing/testlog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "types/log.h"

namespace watch::testing {

// Makes a uniquely named directory that lives as long as its TempDir object, and writes files
// without atomic replacement. Set-up and writing throw std::runtime_error on failure, while
// removal ignores its errors.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "watchtest-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, since an exception leaving
  // a destructor would end the test process.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Subdir(const std::string& name) const {
  std::string dir = path_ + "/" + name;
  if (::mkdir(dir.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + dir + " failed");
  return dir;
}

void WriteInPlace(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path + " failed");
  // Empty content writes zero bytes, so creating an empty file raises a create event but no modify
  // event.
  ssize_t n = ::write(fd, content.data(), content.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(content.size())) throw std::runtime_error("write " + path + " failed");
}

}  // namespace watch::testing
