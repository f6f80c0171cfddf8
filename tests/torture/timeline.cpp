// The release order of the crash torture, from one ordered stream of file events.
#include "tests/torture/timeline.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "tests/support/programs.h"

namespace torture {
namespace {

// Checks that no check config of an image disappears while an instance listing that image still
// has a domain status. Start() sets the watches and a thread that reads both directories from one
// inotify queue, so a status removal and a config removal are seen in the order they happened.
// Status events keep the set of domains current, and a config removal is compared with it. The
// mutex guards what that thread shares with AddInstance() and Take().
const std::string kDomainStatusDir = "/var/run/vmrunner/status";
const std::string kCheckConfigDir = "/var/tmp/imgcheck/config";

// "<key>.json" to its key, or empty.
std::string keyOf(const std::string& name) {
  // The size test also rejects a bare ".json", so an empty result means there is no key: "ab.json"
  // gives "ab".
  if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) return {};
  return name.substr(0, name.size() - 5);
}

}  // namespace

Timeline::~Timeline() { Stop(); }

void Timeline::Stop() {
  if (thread_.joinable()) {
    // The eventfd wakes the poll in run(), which has no timeout; the join must come before the
    // closes, as the thread still uses both descriptors.
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  inotifyFd_ = stopFd_ = -1;
  dirOf_.clear();
}

bool Timeline::Start() {
  Stop();
  inotifyFd_ = ::inotify_init1(IN_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (inotifyFd_ < 0 || stopFd_ < 0) return false;
  for (const std::string& dir : {kDomainStatusDir, kCheckConfigDir}) {
    int wd = ::inotify_add_watch(inotifyFd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM);
    if (wd < 0) return false;
    dirOf_[wd] = dir;
  }
  // Scanning after the watches are set leaves no gap: a status created in between is found twice
  // at worst, which the set absorbs.
  rescanDomains();
  thread_ = std::thread([this] { run(); });
  return true;
}

void Timeline::AddInstance(const std::string& uuid, const std::vector<std::string>& safenames) {
  std::lock_guard<std::mutex> lock(mutex_);
  imagesOf_[uuid] = safenames;
}

std::vector<Violation> Timeline::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(found_, {});
}

void Timeline::run() {
  alignas(struct inotify_event) char buf[64 * 1024];
  struct pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      // Tested before the lookup because an overflow event carries watch descriptor -1, which
      // dirOf_ never holds.
      if (ev->mask & IN_Q_OVERFLOW) {
        rescanDomains();  // events were lost: start again from what is there now
        continue;
      }
      auto dir = dirOf_.find(ev->wd);
      if (dir == dirOf_.end() || ev->len == 0) continue;
      onEvent(dir->second, std::string(ev->name, strnlen(ev->name, ev->len)), ev->mask);
    }
  }
}

void Timeline::onEvent(const std::string& dir, const std::string& name, uint32_t mask) {
  const std::string key = keyOf(name);
  if (key.empty()) return;
  // A rename into place counts as present, so atomically replacing a record is no removal.
  const bool gone = (mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (dir == kDomainStatusDir) {
    if (gone) {
      domains_.erase(key);
    } else {
      domains_.insert(key);
    }
    return;
  }
  if (!gone) return;
  if (dir == kCheckConfigDir) {
    for (const std::string& uuid : domains_) {
      auto images = imagesOf_.find(uuid);
      if (images == imagesOf_.end()) continue;
      if (std::find(images->second.begin(), images->second.end(), key) == images->second.end()) continue;
      found_.push_back({"no image released while an instance holds it", kCheckConfigDir + "/" + name,
                        "removed while the domain of " + uuid + " using it exists"});
    }
  }
}

void Timeline::rescanDomains() {
  std::lock_guard<std::mutex> lock(mutex_);
  domains_.clear();
  for (const std::string& name : testsupport::ListDir(kDomainStatusDir)) {
    if (std::string key = keyOf(name); !key.empty()) domains_.insert(key);
  }
}

}  // namespace torture
