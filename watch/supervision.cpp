// The notify protocol needs no library: an AF_UNIX datagram socket, the address the environment
// names (a leading '@' names an abstract socket), and one datagram per message of "KEY=value"
// lines. Each message is sent to the address anew, so a manager that re-created its socket (a
// re-execution) still hears the next one.
#include "watch/supervision.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "types/log.h"
#include "types/recordfile.h"

namespace watch {
namespace {

std::string takeEnvironment(const char* name) {
  const char* value = std::getenv(name);
  std::string taken = value != nullptr ? value : "";
  ::unsetenv(name);
  return taken;
}

std::optional<long long> parseNumber(const std::string& text) {
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
  return n;
}

// A status is one line: a line feed in it would start a message line of its own.
std::string oneLine(std::string_view status) {
  std::string line(status);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

Supervision& Supervision::Get() {
  static Supervision supervision = FromEnvironment();
  return supervision;
}

Supervision Supervision::FromEnvironment() {
  Supervision s;
  std::string name = takeEnvironment("NOTIFY_SOCKET");
  std::string usec = takeEnvironment("WATCHDOG_USEC");
  std::string pid = takeEnvironment("WATCHDOG_PID");
  if (name.empty()) return s;
  s.name_ = name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof(addr.sun_path) || (name[0] != '/' && name[0] != '@')) {
    types::log::Logf("NOTIFY_SOCKET {} is not a socket path or abstract name: no notifications", name);
    return s;
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    types::log::Logf("{}: no notifications", types::SysErrorText("socket", name, errno));
    return s;
  }
  s.fd_ = fd;
  s.addr_ = addr;
  s.addrLen_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  // The watchdog is this process's only when WATCHDOG_PID, if given, names it.
  std::optional<long long> watchdogPid = parseNumber(pid);
  std::optional<long long> micros = parseNumber(usec);
  if (micros && (pid.empty() || (watchdogPid && *watchdogPid == ::getpid()))) {
    s.watchdog_ = std::chrono::microseconds(*micros);
  }
  return s;
}

Supervision::~Supervision() {
  if (fd_ >= 0) ::close(fd_);
}

Supervision::Supervision(Supervision&& other) noexcept { *this = std::move(other); }

Supervision& Supervision::operator=(Supervision&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(name_, other.name_);
  std::swap(addr_, other.addr_);
  std::swap(addrLen_, other.addrLen_);
  std::swap(watchdog_, other.watchdog_);
  std::swap(ready_, other.ready_);
  std::swap(failureLogged_, other.failureLogged_);
  std::swap(lastStatus_, other.lastStatus_);
  return *this;
}

std::optional<std::chrono::microseconds> Supervision::KeepAliveInterval() const {
  if (!active() || !watchdog_) return std::nullopt;
  return std::max(std::chrono::microseconds(1), *watchdog_ / 2);
}

void Supervision::Ready(std::string_view status) {
  if (ready_) return Status(status);
  ready_ = true;
  lastStatus_.clear();
  sendWithStatus("READY=1", status);
}

void Supervision::Status(std::string_view status) {
  if (oneLine(status) != lastStatus_) sendWithStatus({}, status);
}

void Supervision::KeepAlive(std::string_view status) { sendWithStatus("WATCHDOG=1", status); }

void Supervision::sendWithStatus(std::string message, std::string_view status) {
  if (!active()) return;
  std::string line = oneLine(status);
  if (!line.empty() && line != lastStatus_) {
    if (!message.empty()) message.push_back('\n');
    message.append("STATUS=").append(line);
    lastStatus_ = line;
  }
  if (message.empty()) return;
  std::string failed = Send(message);
  // A manager that stopped listening is reported once, not at every keep-alive.
  if (!failed.empty() && !failureLogged_) {
    failureLogged_ = true;
    types::log::Logf("Service manager notification not sent: {}", failed);
  }
}

std::string Supervision::Send(std::string_view message) {
  if (!active()) return {};
  for (;;) {
    if (::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr_),
                 addrLen_) >= 0) {
      return {};
    }
    if (errno != EINTR) return types::SysErrorText("notify", name_, errno);
  }
}

}  // namespace watch
