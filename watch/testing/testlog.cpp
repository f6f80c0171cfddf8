// Writing a file in place, for the watch tests.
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

// Rewrites an existing file without replacing its inode, so a concurrent reader can find it empty
// between the truncation and the write.
void WriteInPlace(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path + " failed");
  ssize_t n = ::write(fd, content.data(), content.size());
  ::close(fd);
  // A short write fails like a -1 result; the descriptor is closed by now, so throwing does not
  // leave it open.
  if (n != static_cast<ssize_t>(content.size())) throw std::runtime_error("write " + path + " failed");
}

}  // namespace watch::testing
