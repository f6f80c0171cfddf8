// The agent's part in its service manager's supervision, through the notify socket's datagram
// protocol: readiness once the start-up replay is done, a one-line status, and the watchdog's
// keep-alive. Only when the manager names its socket in NOTIFY_SOCKET; otherwise every call does
// nothing and nothing wakes the agent.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace watch {

class Supervision {
 public:
  // The process's one supervision, read from the environment at the first call.
  static Supervision& Get();

  // Reads NOTIFY_SOCKET (a path, or an abstract name after '@'), WATCHDOG_USEC and WATCHDOG_PID,
  // then removes them from the environment, so that no child process speaks for the agent.
  static Supervision FromEnvironment();
  Supervision() = default;
  ~Supervision();
  Supervision(Supervision&& other) noexcept;
  Supervision& operator=(Supervision&& other) noexcept;

  bool active() const { return fd_ >= 0; }
  // How often the loop must send the keep-alive: half the watchdog's interval, so that one late
  // tick does not trip it. nullopt when the manager runs no watchdog for this process.
  std::optional<std::chrono::microseconds> KeepAliveInterval() const;

  // READY=1 with the status line, once; later calls send the status alone.
  void Ready(std::string_view status);
  // STATUS= when it differs from the last one sent.
  void Status(std::string_view status);
  // WATCHDOG=1, with STATUS= when the status changed since the last one sent.
  void KeepAlive(std::string_view status);
  // Sends one message as it is. Returns "" once sent (or with no manager), else what failed.
  std::string Send(std::string_view message);

 private:
  void sendWithStatus(std::string message, std::string_view status);

  int fd_ = -1;
  std::string name_;
  sockaddr_un addr_{};
  socklen_t addrLen_ = 0;
  std::optional<std::chrono::microseconds> watchdog_;
  bool ready_ = false;
  bool failureLogged_ = false;
  std::string lastStatus_;
};

}  // namespace watch
