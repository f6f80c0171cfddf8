// Path sockets: one address check, one error text.
#include "devkit/unixsocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "types/recordfile.h"

namespace devkit {
namespace {

// A socket and the address of `path`, for `use` ("listen", "connect") to finish.
template <class Use>
types::Result<int> onPath(const std::string& path, const char* what, Use use) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 bytes pass and 108 are
  // refused.
  if (path.size() >= sizeof addr.sun_path) {
    return types::Error{"socket path " + path + " is longer than the " + std::to_string(sizeof addr.sun_path - 1) +
                        " bytes a socket address holds"};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return types::Error{types::SysErrorText("socket", path, errno)};
  if (!use(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(sizeof addr))) {
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return types::Error{types::SysErrorText(what, path, err)};
  }
  // The open descriptor now belongs to the caller, who must close it.
  return fd;
}

}  // namespace

types::Result<int> ListenUnix(const std::string& path) {
  // bind fails on a path that already exists, so the old entry goes first; a missing one is no
  // error.
  return onPath(path, "listen", [&](int fd, sockaddr* addr, socklen_t len) {
    ::unlink(path.c_str());
    return ::bind(fd, addr, len) == 0 && ::listen(fd, 4) == 0;
  });
}

types::Result<int> ConnectUnix(const std::string& path) {
  // The connect completes once the listener has queued it, before any accept, so one thread can
  // listen and then connect to itself.
  return onPath(path, "connect", [](int fd, sockaddr* addr, socklen_t len) { return ::connect(fd, addr, len) == 0; });
}

}  // namespace devkit
