// Directory watchers on inotify. Each watcher has two tasks sending on one queue: the task that
// runs the initial scan (then waits), and the event-forwarding task that reads the kernel's
// events and turns them into change lines.
#include "watch/watchconfigstatus.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "types/log.h"
#include "types/recordfile.h"
#include "types/result.h"

namespace watch {
namespace {

using types::log::Fatalf;
using types::log::Logf;

constexpr uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// Operations of an event, in the order in which the event's log text names them.
enum Op : uint32_t { kCreate = 1, kRemove = 2, kWrite = 4, kRename = 8, kChmod = 16 };

uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
  if (mask & IN_MODIFY) ops |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kRename;
  if (mask & IN_ATTRIB) ops |= kChmod;
  return ops;
}

std::string opsText(uint32_t ops) {
  static constexpr std::pair<Op, const char*> kNames[] = {
      {kCreate, "CREATE"}, {kRemove, "REMOVE"}, {kWrite, "WRITE"}, {kRename, "RENAME"}, {kChmod, "CHMOD"}};
  std::string text;
  for (const auto& [op, name] : kNames) {
    if ((ops & op) == 0) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text;
}

// The last element of a path, trailing slashes ignored ("/var/tmp/keymint/config/" -> "config").
std::string lastElement(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

bool entryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every entry of `dir` but "." and "..", in ascending byte order.
types::Result<std::vector<std::string>> listSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return types::Error{types::SysErrorText("open", dir, errno)};
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return types::Error{types::SysErrorText("readdir", dir, err)};
  std::sort(names.begin(), names.end());
  return names;
}

// Blocks until `fd` is readable; with -1, for ever.
void waitReadable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int n = fd >= 0 ? ::poll(&p, 1, -1) : ::poll(nullptr, 0, -1);
    if (n > 0) return;
  }
}

// How a watcher is told to end: `fd` (an eventfd, or -1 for never) wakes the tasks that poll,
// and the flag makes a sender waiting on the queue give up.
class StopSignal {
 public:
  explicit StopSignal(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  const std::atomic<bool>& raised() const { return raised_; }
  void Raise(LineQueue& queue) {
    raised_.store(true, std::memory_order_release);
    queue.WakeSenders();
  }

 private:
  int fd_;
  std::atomic<bool> raised_{false};
};

// One watcher, shared read-only by its two tasks.
struct Watcher {
  std::string dir;
  std::string statusDir;  // empty for WatchStatus: no deletion pass
  const char* prefix;     // "watchConfigStatus" or "WatchStatus", as its log lines start
  LineQueue& queue;
  StopSignal& stop;
  int inotifyFd;

  bool deletionPass() const { return !statusDir.empty(); }
  // False when the watcher is to end (stopped, or the queue's hub closed).
  bool send(std::string line) const { return queue.Send(std::move(line), stop.raised()); }
};

// Sends "M" for every entry of the watched directory; `entryLog` starts each entry's log line.
types::Status sendEntries(const Watcher& w, const char* entryLog, bool* sending) {
  types::Result<std::vector<std::string>> names = listSorted(w.dir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    Logf("{} {}", entryLog, name);
    if (!w.send("M " + name)) {
      *sending = false;
      break;
    }
  }
  return {};
}

// Sends "D" for every status entry without a config entry of the same name, whatever its kind.
types::Status sendDeletions(const Watcher& w, const char* entryLog, bool* sending) {
  types::Result<std::vector<std::string>> names = listSorted(w.statusDir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (entryExists(w.dir + "/" + name)) continue;
    Logf("{} {}", entryLog, name);
    if (!w.send("D " + name)) {
      *sending = false;
      break;
    }
  }
  return {};
}

// After the kernel dropped events: report what is on disk now, so that consumers converge.
bool rescan(const Watcher& w) {
  Logf("{} rescan of {} after lost events\n", w.prefix, w.dir);
  bool sending = true;
  std::string entryLog = std::string(w.prefix) + " rescan modified";
  if (types::Status s = sendEntries(w, entryLog.c_str(), &sending); !s) {
    Logf("{} error: {}", w.prefix, s.error().text);
  }
  if (sending && w.deletionPass()) {
    entryLog = std::string(w.prefix) + " rescan delete";
    if (types::Status s = sendDeletions(w, entryLog.c_str(), &sending); !s) {
      Logf("{} error: {}", w.prefix, s.error().text);
    }
  }
  return sending;
}

// Turns one kernel event into at most one change line. False when the watcher is to end.
bool forwardEvent(const Watcher& w, const struct inotify_event* ev, bool* watching) {
  if (ev->mask & IN_Q_OVERFLOW) {
    Logf("{} error: inotify event queue overflow: events were lost", w.prefix);
    return *watching ? rescan(w) : true;
  }
  if (!*watching) return true;
  if (ev->mask & IN_IGNORED) {  // the kernel dropped the watch: nothing more will come
    *watching = false;
    return true;
  }
  uint32_t ops = opsOf(ev->mask);
  if (ops == 0) return true;
  std::string entry = ev->len > 0 ? std::string(ev->name, strnlen(ev->name, ev->len)) : std::string();
  std::string path = entry.empty() ? w.dir : w.dir + "/" + entry;
  if ((ops & (kRemove | kRename)) == 0 && !entryExists(path)) return true;
  Logf("{} event: \"{}\": {}", w.prefix, path, opsText(ops));
  if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    // The directory itself is gone from its place; inotify would go on reporting a moved one
    // under its new place, so drop the watch and stay silent from here on.
    *watching = false;
    if (ev->mask & IN_MOVE_SELF) ::inotify_rm_watch(w.inotifyFd, ev->wd);
  }
  std::string name = entry.empty() ? lastElement(w.dir) : entry;
  if (ops & (kCreate | kWrite)) return w.send("M " + name);
  if (ops & (kRemove | kRename)) return w.send("D " + name);
  return true;  // an attribute change alone
}

void forwardEvents(const Watcher& w) {
  alignas(struct inotify_event) char buf[64 * 1024];
  bool watching = true;
  struct pollfd fds[2] = {{w.inotifyFd, POLLIN, 0}, {w.stop.fd(), POLLIN, 0}};
  nfds_t nfds = w.stop.fd() >= 0 ? 2 : 1;
  for (;;) {
    if (::poll(fds, nfds, -1) < 0) continue;
    if (nfds == 2 && (fds[1].revents & POLLIN)) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    ssize_t n = ::read(w.inotifyFd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Logf("{} error: {}", w.prefix, types::SysErrorText("read", "inotify events", errno));
      continue;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (!forwardEvent(w, ev, &watching)) return;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
}

// The watcher task: steps of both watchers, the deletion pass only with a status directory.
void runWatcher(const std::string& dir, const std::string& statusDir, const char* prefix, const char* scanLog,
                LineQueue& queue, StopSignal& stop) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) Fatalf("{}: NewWatcher", std::strerror(errno));
  Watcher w{dir, statusDir, prefix, queue, stop, fd};
  std::thread forwarder(forwardEvents, std::cref(w));

  if (::inotify_add_watch(fd, dir.c_str(), kWatchMask) < 0) Fatalf("{}: {}", std::strerror(errno), dir);
  bool sending = true;
  if (types::Status s = sendEntries(w, scanLog, &sending); !s) Fatalf("{}", s.error().text);
  if (sending) Logf("Initial ReadDir done for {}\n", dir);
  if (sending && w.deletionPass()) {
    if (types::Status s = sendDeletions(w, "Initial delete", &sending); !s) Fatalf("{}", s.error().text);
    if (sending) Logf("Initial deletes done for {}\n", statusDir);
  }
  if (sending) w.send("R done");

  waitReadable(stop.fd());
  forwarder.join();
  ::close(fd);
}

void watchConfigStatus(const std::string& configDir, const std::string& statusDir, LineQueue& fileChanges,
                       StopSignal& stop) {
  runWatcher(configDir, statusDir, "watchConfigStatus", "watchConfigStatus readdir modified", fileChanges, stop);
}

void watchStatus(const std::string& statusDir, LineQueue& fileChanges, StopSignal& stop) {
  runWatcher(statusDir, "", "WatchStatus", "WatchStatus initial modified", fileChanges, stop);
}

// Runs `body` with a stop signal driven by `stopFd`: a helper task turns the descriptor
// becoming readable into the flag that also releases a waiting sender.
void runWithStopFd(int stopFd, LineQueue& queue, const std::function<void(StopSignal&)>& body) {
  StopSignal stop(stopFd);
  std::thread listener;
  if (stopFd >= 0) {
    listener = std::thread([&] {
      waitReadable(stopFd);
      stop.Raise(queue);
    });
  }
  body(stop);
  if (listener.joinable()) listener.join();
}

class ThreadWatcher final : public BackgroundWatcher {
 public:
  ThreadWatcher(LineQueue& queue, std::function<void(StopSignal&)> body)
      : queue_(queue), stopFd_(makeEventFd()), stop_(stopFd_) {
    thread_ = std::thread(std::move(body), std::ref(stop_));
  }
  ~ThreadWatcher() override {
    uint64_t one = 1;
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    stop_.Raise(queue_);
    thread_.join();
    ::close(stopFd_);
  }

 private:
  static int makeEventFd() {
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) Fatalf("{}: eventfd", std::strerror(errno));
    return fd;
  }
  LineQueue& queue_;
  int stopFd_;
  StopSignal stop_;
  std::thread thread_;
};

}  // namespace

void WatchConfigStatus(const std::string& configDir, const std::string& statusDir, LineQueue& fileChanges,
                       int stopFd) {
  runWithStopFd(stopFd, fileChanges,
                [&](StopSignal& stop) { watchConfigStatus(configDir, statusDir, fileChanges, stop); });
}

void WatchStatus(const std::string& statusDir, LineQueue& fileChanges, int stopFd) {
  runWithStopFd(stopFd, fileChanges, [&](StopSignal& stop) { watchStatus(statusDir, fileChanges, stop); });
}

std::unique_ptr<BackgroundWatcher> StartWatchConfigStatus(const std::string& configDir,
                                                          const std::string& statusDir, LineQueue& fileChanges) {
  return std::make_unique<ThreadWatcher>(fileChanges, [configDir, statusDir, &fileChanges](StopSignal& stop) {
    watchConfigStatus(configDir, statusDir, fileChanges, stop);
  });
}

std::unique_ptr<BackgroundWatcher> StartWatchStatus(const std::string& statusDir, LineQueue& fileChanges) {
  return std::make_unique<ThreadWatcher>(
      fileChanges, [statusDir, &fileChanges](StopSignal& stop) { watchStatus(statusDir, fileChanges, stop); });
}

}  // namespace watch
