// The bounded console file.
#include "devkit/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "types/log.h"
#include "types/recordfile.h"

namespace devkit {

// Copies a console socket into an append-only file that is rotated by size. The constructor makes
// the socket non-blocking, so Drain can loop until nothing is left without stalling its caller.
// Each chunk goes to write, which first rotates the file when the chunk would not fit. The object
// owns both descriptors and closes them.
ConsoleLog::ConsoleLog(int fd, std::string path) : socket_(fd), path_(std::move(path)) {
  ::fcntl(socket_, F_SETFL, ::fcntl(socket_, F_GETFL) | O_NONBLOCK);
  open();
}

ConsoleLog::~ConsoleLog() {
  ::close(socket_);
  if (file_ >= 0) ::close(file_);
}

void ConsoleLog::open() {
  file_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file_ < 0) {
    types::log::Logf("{}", types::SysErrorText("open", path_, errno));
    return;
  }
  struct stat st;
  size_ = ::fstat(file_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

bool ConsoleLog::Drain() {
  char chunk[16 * 1024];
  for (;;) {
    ssize_t n = ::read(socket_, chunk, sizeof chunk);
    if (n > 0) {
      write(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means empty but still connected; a read of 0 or another error ends the console.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void ConsoleLog::write(const char* data, size_t size) {
  // An empty file is not rotated, as it would replace console.old with nothing. With 1040000 bytes
  // held, a 16384-byte chunk would make 1056384, past 1048576, so the file rotates first.
  if (file_ >= 0 && size_ > 0 && size_ + size > kConsoleFileLimit) {
    ::close(file_);
    file_ = -1;
    if (::rename(path_.c_str(), (path_ + ".old").c_str()) != 0) {
      types::log::Logf("{}", types::SysErrorText("rename", path_, errno));
    }
    open();
  }
  if (file_ < 0) return;
  // A single chunk larger than the whole limit keeps only its end.
  if (size > kConsoleFileLimit) {
    data += size - kConsoleFileLimit;
    size = kConsoleFileLimit;
  }
  if (::write(file_, data, size) == static_cast<ssize_t>(size)) size_ += size;
}

}  // namespace devkit
