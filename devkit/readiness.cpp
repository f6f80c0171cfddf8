// The notify protocol needs no library: an AF_UNIX datagram socket, a path from the environment
// (a leading '@' names an abstract socket) and one message.
#include "devkit/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "types/recordfile.h"

namespace devkit {

namespace {

// Gives an empty text both when the message was sent and when NOTIFY_SOCKET is unset or empty, so
// callers need not tell these apart.
std::string notify(std::string_view message) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  std::string_view path(env);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Refusing an equal length too keeps a zero byte after the longest path accepted.
  if (path.size() >= sizeof(addr.sun_path)) return "NOTIFY_SOCKET is longer than a socket path";
  if (path[0] != '/' && path[0] != '@') return "NOTIFY_SOCKET is neither a path nor an abstract name";
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  // In an abstract name every byte counts, trailing zeros included, so the length covers just the
  // name: "@abc" adds 4 bytes to the offset.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return types::SysErrorText("socket", "NOTIFY_SOCKET", errno);
  ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  // Kept before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (sent < 0) return types::SysErrorText("notify", std::string(path), err);
  return {};
}

}  // namespace

std::string NotifyReady() { return notify("READY=1"); }

std::string NotifyStatus(const std::string& text) { return notify("STATUS=" + text); }

}  // namespace devkit
