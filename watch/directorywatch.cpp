// Directory watchers on inotify, as line sources. Each is a small state machine: the initial
// scan, the deletion pass, the end of the scan, then the kernel's events (with a rescan after an
// overflow). A change is produced, and its log line written, only when the loop asks for the next
// one. Each watcher remembers the names it last reported present, so that the rescan after an
// overflow can report those that went while the events were lost.
#include "watch/directorywatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "types/dirs.h"
#include "types/log.h"
#include "types/recordfile.h"
#include "types/result.h"
#include "watch/inputcounts.h"

namespace watch {
namespace {

using types::log::Fatalf;
using types::log::Logf;
using types::log::Warnf;

constexpr uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// Kernel events read at once; a burst larger than this is read in several steps.
constexpr size_t kEventBufferBytes = 64 * 1024;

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
  types::Result<std::vector<std::string>> names = types::ListDirectory(dir);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

class DirectoryWatch final : public LineSource {
 public:
  // `statusDir` empty: no deletion pass. `prefix` starts the event and error log lines,
  // `scanLog` the initial scan's.
  DirectoryWatch(std::string dir, std::string statusDir, const char* prefix, const char* scanLog)
      : dir_(std::move(dir)), statusDir_(std::move(statusDir)), prefix_(prefix), scanLog_(scanLog) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) Fatalf("{}: NewWatcher", std::strerror(errno));
    if (::inotify_add_watch(fd_, dir_.c_str(), kWatchMask) < 0) Fatalf("{}: {}", std::strerror(errno), dir_);
    types::Result<std::vector<std::string>> names = listSorted(dir_);
    if (!names) Fatalf("{}", names.error().text);
    names_ = std::move(*names);
  }
  ~DirectoryWatch() override { ::close(fd_); }

  int fd() const override { return fd_; }

 protected:
  std::optional<Change> produce(bool readable) override {
    std::optional<Change> change = nextChange(readable);
    if (change && change->op == ChangeOp::kModified) present_.insert(change->name);
    if (change && change->op == ChangeOp::kDeleted) present_.erase(change->name);
    return change;
  }

 private:
  enum class Phase { kScan, kDeletes, kDone, kEvents, kRescan, kRescanDeletes };

  std::optional<Change> nextChange(bool readable) {
    for (;;) {
      switch (phase_) {
        case Phase::kScan:
          if (next_ < names_.size()) return entryChange(scanLog_.c_str(), ChangeOp::kModified);
          Logf("Initial ReadDir done for {}\n", dir_);
          if (statusDir_.empty()) {
            phase_ = Phase::kDone;
            break;
          }
          if (types::Result<std::vector<std::string>> names = listSorted(statusDir_); names) {
            startList(std::move(*names), Phase::kDeletes);
          } else {
            Fatalf("{}", names.error().text);
          }
          break;
        case Phase::kDeletes:
          if (std::optional<Change> change = nextDeletion("Initial delete")) return change;
          Logf("Initial deletes done for {}\n", statusDir_);
          phase_ = Phase::kDone;
          break;
        case Phase::kDone:
          names_ = {};
          phase_ = Phase::kEvents;
          return Change{ChangeOp::kScanDone, {}};
        case Phase::kEvents:
          if (std::optional<Change> change = nextEventChange(readable); change || phase_ == Phase::kEvents) {
            return change;
          }
          break;  // an overflow started a rescan
        case Phase::kRescan:
          if (next_ < names_.size()) return entryChange((prefix_ + " rescan modified").c_str(), ChangeOp::kModified);
          names_ = {};
          startList(rescanDeletionCandidates(), Phase::kRescanDeletes);
          break;
        case Phase::kRescanDeletes:
          if (std::optional<Change> change = nextDeletion((prefix_ + " rescan delete").c_str())) return change;
          names_ = {};
          phase_ = Phase::kEvents;
          break;
      }
    }
  }

  void startList(std::vector<std::string> names, Phase phase) {
    names_ = std::move(names);
    next_ = 0;
    phase_ = phase;
  }

  // The next listed name as a change; its log line is `entryLog`, a blank and the name.
  Change entryChange(const char* entryLog, ChangeOp op) {
    const std::string& name = names_[next_++];
    Logf("{} {}", entryLog, name);
    return Change{op, name};
  }

  // A deletion of the next listed status entry without a config entry of the same name, whatever its kind.
  std::optional<Change> nextDeletion(const char* entryLog) {
    while (next_ < names_.size()) {
      if (!entryExists(dir_ + "/" + names_[next_])) return entryChange(entryLog, ChangeOp::kDeleted);
      ++next_;
    }
    return std::nullopt;
  }

  // What may have gone while events were lost, in ascending byte order: every name last reported
  // present and, for a config directory, every status entry (whose config may have gone before
  // this watcher ever reported it). Each is reported as deleted if it is missing when its turn comes.
  std::vector<std::string> rescanDeletionCandidates() {
    std::vector<std::string> candidates(present_.begin(), present_.end());
    if (!statusDir_.empty()) {
      std::vector<std::string> status = listOrLog(statusDir_);
      std::vector<std::string> known = std::move(candidates);
      candidates.clear();
      std::set_union(known.begin(), known.end(), status.begin(), status.end(), std::back_inserter(candidates));
    }
    return candidates;
  }

  std::vector<std::string> listOrLog(const std::string& dir) {
    types::Result<std::vector<std::string>> names = listSorted(dir);
    if (names) return std::move(*names);
    Warnf("{} error: {}", prefix_, names.error().text);
    return {};
  }

  // The change of the next kernel event that gives one; reads the descriptor only when `readable`,
  // and then until a change comes or nothing is left.
  std::optional<Change> nextEventChange(bool readable) {
    for (;;) {
      while (at_ < filled_) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer_.data() + at_);
        at_ += sizeof(struct inotify_event) + ev->len;
        if (std::optional<Change> change = changeOf(ev)) return change;
        if (phase_ != Phase::kEvents) return std::nullopt;
      }
      if (!readable) return std::nullopt;
      if (buffer_.empty()) buffer_.resize(kEventBufferBytes);
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n <= 0) {
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          Warnf("{} error: {}", prefix_, types::SysErrorText("read", "inotify events", errno));
        }
        return std::nullopt;
      }
      at_ = 0;
      filled_ = static_cast<size_t>(n);
    }
  }

  // Turns one kernel event into at most one change; an overflow starts a rescan instead.
  std::optional<Change> changeOf(const struct inotify_event* ev) {
    if (ev->mask & IN_Q_OVERFLOW) {
      Warnf("{} error: inotify event queue overflow: events were lost", prefix_);
      CountOverflow(dir_, watching_);
      if (watching_) {
        // Report what is on disk now, so that consumers converge.
        Logf("{} rescan of {} after lost events\n", prefix_, dir_);
        startList(listOrLog(dir_), Phase::kRescan);
      }
      return std::nullopt;
    }
    if (!watching_) return std::nullopt;
    if (ev->mask & IN_IGNORED) {  // the kernel dropped the watch: nothing more will come
      watching_ = false;
      return std::nullopt;
    }
    uint32_t ops = opsOf(ev->mask);
    if (ops == 0) return std::nullopt;
    std::string entry = ev->len > 0 ? std::string(ev->name, strnlen(ev->name, ev->len)) : std::string();
    std::string path = entry.empty() ? dir_ : dir_ + "/" + entry;
    if ((ops & (kRemove | kRename)) == 0 && !entryExists(path)) return std::nullopt;
    Logf("{} event: \"{}\": {}", prefix_, path, opsText(ops));
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // The directory itself is gone from its place; inotify would go on reporting a moved one
      // under its new place, so drop the watch and stay silent from here on.
      watching_ = false;
      if (ev->mask & IN_MOVE_SELF) ::inotify_rm_watch(fd_, ev->wd);
    }
    std::string name = entry.empty() ? lastElement(dir_) : entry;
    if (ops & (kCreate | kWrite)) return Change{ChangeOp::kModified, std::move(name)};
    if (ops & (kRemove | kRename)) return Change{ChangeOp::kDeleted, std::move(name)};
    return std::nullopt;  // an attribute change alone
  }

  const std::string dir_;
  const std::string statusDir_;
  const std::string prefix_;
  const std::string scanLog_;
  int fd_;
  Phase phase_ = Phase::kScan;
  std::vector<std::string> names_;  // the listing being reported
  size_t next_ = 0;                 // its next entry
  std::set<std::string> present_;   // names whose last change was kModified
  bool watching_ = true;
  std::vector<char> buffer_;  // kernel events read, [at_, filled_) not yet turned into changes
  size_t at_ = 0;
  size_t filled_ = 0;
};

}  // namespace

std::unique_ptr<LineSource> WatchConfigStatus(const std::string& configDir, const std::string& statusDir) {
  return std::make_unique<DirectoryWatch>(configDir, statusDir, "watchConfigStatus",
                                          "watchConfigStatus readdir modified");
}

std::unique_ptr<LineSource> WatchStatus(const std::string& statusDir) {
  return std::make_unique<DirectoryWatch>(statusDir, "", "WatchStatus", "WatchStatus initial modified");
}

}  // namespace watch
