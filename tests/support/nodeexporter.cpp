// node_exporter and promtool for the metrics tests.
#include "tests/support/nodeexporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/programs.h"

namespace testsupport {
namespace {

// A port on the loopback that nothing listens on now.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding to port 0 makes the kernel choose a free port. If either call fails, the port stays 0,
  // which ScrapeTextfiles takes as failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The body of GET /metrics at the port; "" when nothing answers.
std::string getMetrics(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // With HTTP/1.0 the server closes the connection after its answer, so the read loop below can
  // run to the end of the stream without looking at a length.
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t body = answer.find("\r\n\r\n");
  // The 4 skips the blank line's "\r\n\r\n". Headers with no body after them also give "", which
  // the caller treats as no answer yet.
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

}  // namespace

std::string ScrapeTextfiles(const std::string& dir, const std::string& logPath) {
  const int port = freeLoopbackPort();
  if (port == 0) return "";
  // The default collectors are turned off so that the scrape is not filled with the host's own
  // metrics beside those from `dir`.
  Program exporter("/usr/bin/prometheus-node-exporter",
                   {"--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.disable-defaults",
                    "--collector.textfile", "--collector.textfile.directory=" + dir},
                   logPath);
  std::string scraped;
  // The exporter needs a moment before it listens, and until then getMetrics returns "". Each try
  // overwrites `scraped`, so it ends up holding the first text that is not empty, or "" if none
  // came.
  WaitFor([&] { return !(scraped = getMetrics(port)).empty(); });
  return scraped;
}

std::string PromtoolComplaint(const std::string& text) {
  RunResult check = RunProgram("/usr/bin/promtool", {"check", "metrics"}, text);
  // An empty result means promtool accepted the text. Otherwise both of its output streams are
  // returned, so a failing test can show the reason.
  return check.exitStatus == 0 ? ""
                               : "promtool exit " + std::to_string(check.exitStatus) + ": " + check.out + check.err;
}

}  // namespace testsupport
