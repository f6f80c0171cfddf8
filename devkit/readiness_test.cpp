// Readiness: the notify message itself, and netweaver sending it only once the device network
// status that appsteward needs at start is in place.
#include "devkit/readiness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/programs.h"

namespace devkit {
namespace {

using namespace testsupport;

// A datagram socket standing in for the service manager's notify socket, bound at `name`
// (a path, or an abstract name with a leading '@'); NOTIFY_SOCKET names it while it lives.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    if (name[0] == '/') ::unlink(name.c_str());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~NotifyListener() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // The next message, or "" when none comes within `ms`.
  std::string Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return "";
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
};

TEST(NotifyReady, SendsReadyToAPathOrAnAbstractSocket) {
  for (const char* name : {"/var/tmp/notify.sock", "@edgeagents-notify-test"}) {
    NotifyListener manager(name);
    EXPECT_EQ(NotifyReady(), "") << name;
    EXPECT_EQ(manager.Receive(5000), "READY=1") << name;
  }
}

TEST(NotifyReady, WithoutAManagerDoesNothingAndReportsABadSocket) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(NotifyReady(), "");
  ::setenv("NOTIFY_SOCKET", "relative.sock", 1);
  EXPECT_NE(NotifyReady().find("neither a path"), std::string::npos);
  ::setenv("NOTIFY_SOCKET", "/var/tmp/nobody-listens.sock", 1);
  EXPECT_NE(NotifyReady(), "");
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(Netweaver, IsReadyOnlyOnceTheDeviceNetworkStatusExists) {
  NotifyListener manager("/var/tmp/netweaver-notify.sock");
  Program netweaver(NETWEAVER_PATH, {}, "/var/tmp/netweaver.log");
  ASSERT_EQ(manager.Receive(20000), "READY=1");
  EXPECT_TRUE(Exists("/var/run/netweaver/DeviceNetworkStatus/global.json"));
  EXPECT_TRUE(netweaver.running());
}

}  // namespace
}  // namespace devkit
