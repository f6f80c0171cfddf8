// Supervision by a service manager: the notify messages themselves, keymint's readiness and
// watchdog keep-alives from its loop, and netweaver's readiness only once the device network
// status that appsteward needs at start is in place.
#include "watch/supervision.h"
#include "types/recordfile.h"
#include "watch/loopmetrics.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include "tests/support/nodeexporter.h"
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

// Collects the listener's messages for `ms`.
std::vector<std::string> ReceiveFor(NotifyListener& manager, int ms) {
  std::vector<std::string> got;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) return got;
    std::string m = manager.Receive(left);
    if (!m.empty()) got.push_back(m);
  }
}

TEST(Supervision, SendsToAPathOrAnAbstractSocketAndTakesTheVariablesOutOfTheEnvironment) {
  for (const char* name : {"/var/tmp/notify.sock", "@edgeagents-notify-test"}) {
    NotifyListener manager(name);
    ::setenv("WATCHDOG_USEC", "30000000", 1);
    watch::Supervision s = watch::Supervision::FromEnvironment();
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    ASSERT_TRUE(s.active()) << name;
    EXPECT_EQ(s.KeepAliveInterval(), std::chrono::seconds(15)) << name;
    s.Ready("Serving 2 instances");
    EXPECT_EQ(manager.Receive(5000), "READY=1\nSTATUS=Serving 2 instances") << name;
    s.Ready("Serving 2 instances");  // ready once; an unchanged status is not sent again
    s.KeepAlive("Serving 2 instances");
    EXPECT_EQ(manager.Receive(5000), "WATCHDOG=1") << name;
    s.Status("Serving 3\ninstances");  // one line, whatever the summary holds
    EXPECT_EQ(manager.Receive(5000), "STATUS=Serving 3 instances") << name;
  }
}

TEST(Supervision, RunsNoWatchdogThatIsNotItsOwnAndNothingWithoutAManager) {
  struct Case {
    const char* socket;
    const char* usec;
    std::string pid;
    bool active;
    bool watchdog;
  } cases[] = {
      {nullptr, "30000000", "", false, false},            // no manager: nothing
      {"relative.sock", "30000000", "", false, false},    // not a socket name
      {"/var/tmp/m.sock", nullptr, "", true, false},      // no watchdog asked for
      {"/var/tmp/m.sock", "0", "", true, false},          // none either
      {"/var/tmp/m.sock", "30000000", "1", true, false},  // another process's
      {"/var/tmp/m.sock", "30000000", std::to_string(::getpid()), true, true},
  };
  for (const Case& c : cases) {
    if (c.socket != nullptr) ::setenv("NOTIFY_SOCKET", c.socket, 1);
    if (c.usec != nullptr) ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    watch::Supervision s = watch::Supervision::FromEnvironment();
    EXPECT_EQ(s.active(), c.active) << (c.socket ? c.socket : "-") << " " << (c.usec ? c.usec : "-") << " " << c.pid;
    EXPECT_EQ(s.KeepAliveInterval().has_value(), c.watchdog) << (c.usec ? c.usec : "-") << " " << c.pid;
    EXPECT_EQ(s.Send("READY=1"), c.active ? s.Send("READY=1") : "");  // a send never blocks or crashes
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
}

// keymint is ready once its config directory's records are answered; its loop sends the
// keep-alive at half the watchdog interval, and a stopped loop sends none.
TEST(Supervision, KeymintIsReadyAfterItsReplayAndItsLoopKeepsTheWatchdog) {
  NotifyListener manager("/var/tmp/keymint-notify.sock");
  ::setenv("WATCHDOG_USEC", "400000", 1);
  Program keymint(KEYMINT_PATH, {}, "/var/tmp/keymint.log");
  ::unsetenv("WATCHDOG_USEC");
  std::vector<std::string> first = ReceiveFor(manager, 3000);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "WATCHDOG=1\nSTATUS=Replaying the EID configs");
  EXPECT_NE(std::find(first.begin(), first.end(), "READY=1\nSTATUS=Serving"), first.end());
  // About one keep-alive per 200 ms; the machine is shared, so only a loose lower bound.
  EXPECT_GE(std::count(first.begin(), first.end(), "WATCHDOG=1"), 5);

  ::kill(keymint.pid(), SIGSTOP);
  (void)ReceiveFor(manager, 100);  // what was under way
  EXPECT_TRUE(ReceiveFor(manager, 1500).empty());
  ::kill(keymint.pid(), SIGCONT);
  EXPECT_EQ(manager.Receive(3000), "WATCHDOG=1");
}

TEST(Supervision, WithoutAManagerKeymintSendsNothing) {
  NotifyListener manager("/var/tmp/keymint-notify.sock");
  ::unsetenv("NOTIFY_SOCKET");
  ::setenv("WATCHDOG_USEC", "400000", 1);
  Program keymint(KEYMINT_PATH, {}, "/var/tmp/keymint.log");
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_TRUE(ReceiveFor(manager, 1500).empty());
  EXPECT_TRUE(keymint.running());
}

TEST(Netweaver, IsReadyOnlyOnceTheDeviceNetworkStatusExists) {
  NotifyListener manager("/var/tmp/netweaver-notify.sock");
  Program netweaver(NETWEAVER_PATH, {}, "/var/tmp/netweaver.log");
  // Before its config replay: the device network status is what appsteward waits for.
  ASSERT_EQ(manager.Receive(20000), "READY=1\nSTATUS=Device network status published");
  EXPECT_TRUE(Exists("/var/run/netweaver/DeviceNetworkStatus/global.json"));
  EXPECT_TRUE(netweaver.running());
}

// keymint's metrics file after a workload whose counts are known: promtool accepts it, and the
// real node_exporter's textfile collector serves its values.
TEST(Metrics, KeymintsFileIsValidAndScrapedByNodeExporter) {
  MakeDirs(watch::kMetricsDir);
  Program keymint(KEYMINT_PATH, {}, "/var/tmp/keymint.log");
  const std::string file = std::string(watch::kMetricsDir) + "/keymint.prom";
  // Two undecodable configs after the first scan: three changes served from the config directory.
  ASSERT_TRUE(WaitFor([&] { return Exists(file); }));
  // Each put in place by a rename: one change apiece.
  ASSERT_TRUE(types::WriteFileAtomic("/var/tmp/keymint/config/a.json", "{", "test"));
  ASSERT_TRUE(types::WriteFileAtomic("/var/tmp/keymint/config/b.json", "[]", "test"));
  const std::string served = "edgeagents_changes_served_total{agent=\"keymint\",input=\"/var/tmp/keymint/config\"} 3\n";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(file).value_or("").find(served) != std::string::npos; }))
      << ReadFile(file).value_or("");
  EXPECT_EQ(PromtoolComplaint(*ReadFile(file)), "");

  const std::string scraped = ScrapeTextfiles(watch::kMetricsDir, "/var/tmp/node-exporter.log");
  ASSERT_NE(scraped, "") << ReadFile("/var/tmp/node-exporter.log").value_or("");
  EXPECT_NE(scraped.find(served), std::string::npos) << scraped;
  EXPECT_NE(scraped.find("edgeagents_handler_duration_seconds_count{agent=\"keymint\"} 3"), std::string::npos);
  // The collector read the file without an error.
  EXPECT_NE(scraped.find("node_textfile_scrape_error 0"), std::string::npos) << scraped;
}

}  // namespace
}  // namespace devkit
