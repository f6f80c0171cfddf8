// One QMP command: greeting, capabilities negotiation, the command; events in between are skipped.
#include "devkit/qmp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "devkit/unixsocket.h"

namespace devkit {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the descriptor and closes it, hence no copies, which would close it twice. One object must
// serve the whole exchange, because bytes read past a line's end wait in buffer_ for the next
// ReadLine.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  types::Result<std::string> ReadLine() {
    // The deadline covers the whole line, so a peer that sends it in small pieces gains no extra
    // time.
    Clock::time_point deadline = Clock::now() + kQmpReplyLimit;
    for (;;) {
      // The buffer is searched before the socket is read, since one read may have brought several
      // lines.
      size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked before each further read, so buffer_ holds at most 65536 + 4096 bytes.
      if (buffer_.size() > kQmpLineLimit) {
        return types::Error{"QMP line longer than the limit of " + std::to_string(kQmpLineLimit) + " bytes"};
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      struct pollfd p {
        fd_, POLLIN, 0
      };
      // The time left is tested first because a negative timeout would make poll wait without end.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return types::Error{"no QMP reply within " + std::to_string(kQmpReplyLimit.count()) + " ms"};
      }
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return types::Error{"QMP connection closed"};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The reply to `command`: its "return" line, skipping the events that come before it.
  types::Result<std::string> Execute(const std::string& command) {
    // The name goes into the JSON as it is, so it must be a plain command name; no arguments can
    // be passed.
    std::string request = "{\"execute\":\"" + command + "\"}\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return types::Error{std::string("QMP send: ") + std::strerror(errno)};
    }
    // Each line read gets a fresh time limit, so events arriving before the reply lengthen the
    // wait.
    for (;;) {
      types::Result<std::string> line = ReadLine();
      if (!line) return line;
      if (line->rfind("{\"return\"", 0) == 0) return line;
      if (line->rfind("{\"error\"", 0) == 0) return types::Error{"QMP " + command + ": " + *line};
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace

types::Result<std::string> QmpExecute(const std::string& path, const std::string& command) {
  types::Result<int> fd = ConnectUnix(path);
  if (!fd) return fd.error();
  Connection qmp(*fd);
  types::Result<std::string> greeting = qmp.ReadLine();
  if (!greeting) return greeting;
  if (greeting->find("\"QMP\"") == std::string::npos) return types::Error{"no QMP greeting on " + path};
  // QEMU accepts no other command until capabilities negotiation is done, so this must come before
  // the caller's command.
  types::Result<std::string> ready = qmp.Execute("qmp_capabilities");
  if (!ready) return ready;
  return qmp.Execute(command);
}

}  // namespace devkit
