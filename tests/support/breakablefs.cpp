// Filling up or remounting read-only a small tmpfs, and mending it again.
#include "tests/support/breakablefs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {
namespace {

constexpr char kOptions[] = "mode=0700,size=64k";
// A remount read-only is refused with EBUSY while a file on it is open for writing, as one of the
// agent's records may be at that moment (for longer under emulation): the remount is tried again
// every millisecond, for at most this long.
constexpr int kReadOnlyRetryMs = 5000;

}  // namespace

BreakableFileSystem::BreakableFileSystem(std::string dir) : dir_(std::move(dir)) {
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, kOptions) == 0;
}

bool BreakableFileSystem::Break(bool readOnly) {
  readOnly_ = readOnly;
  if (readOnly) {
    for (int waited = 0;; ++waited) {
      if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, kOptions) == 0) return true;
      if (errno != EBUSY || waited >= kReadOnlyRetryMs) return false;
      ::usleep(1000);
    }
  }
  int fd = ::open((dir_ + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  return true;
}

bool BreakableFileSystem::Mend() {
  if (readOnly_) return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, kOptions) == 0;
  return ::unlink((dir_ + "/filler").c_str()) == 0;
}

}  // namespace testsupport
