// The holder of a lock file, found through /proc/locks and checked through /proc/<pid>.
#include "devkit/ctlprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <vector>

#include "types/recordfile.h"

namespace devkit::ctl {
namespace {

// The words of one line, split at blanks.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

template <class T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "MAJOR:MINOR:INODE", the first two in hex, as /proc/locks names a file.
bool parseFileId(std::string_view text, unsigned& major, unsigned& minor, uint64_t& inode) {
  size_t first = text.find(':');
  size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  return parseNumber(text.substr(0, first), major, 16) &&
         parseNumber(text.substr(first + 1, second - first - 1), minor, 16) &&
         parseNumber(text.substr(second + 1), inode);
}

// The whole of a /proc file; empty with `error` set when it cannot be read.
std::string readWhole(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = types::SysErrorText("open", path, errno);
    return "";
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = types::SysErrorText("read", path, errno);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return error.empty() ? text : "";
}

// Whether process `pid` has a descriptor open on the file (dev, ino); the errno when its
// descriptors cannot be listed (ENOENT: the process is gone).
int hasFileOpen(pid_t pid, dev_t dev, ino_t ino, bool& open) {
  open = false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    // The descriptor's link leads to the open file itself, wherever it is named now.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) {
      open = true;
      break;
    }
  }
  ::closedir(d);
  return 0;
}

// When a process started `startTicks` clock ticks after boot, in seconds since the epoch: the
// tick count is on the boot-time clock, which goes on through suspend as the wall clock does.
int64_t startedUnixSeconds(uint64_t startTicks) {
  struct timespec wall, boot;
  ::clock_gettime(CLOCK_REALTIME, &wall);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const double sinceBoot = static_cast<double>(startTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double bootUnix = static_cast<double>(static_cast<int64_t>(wall.tv_sec) - static_cast<int64_t>(boot.tv_sec)) +
                          static_cast<double>(wall.tv_nsec - boot.tv_nsec) / 1e9;
  return static_cast<int64_t>(bootUnix + sinceBoot);
}

}  // namespace

std::optional<pid_t> FlockHolder(std::string_view procLocks, dev_t dev, ino_t ino) {
  while (!procLocks.empty()) {
    size_t end = procLocks.find('\n');
    std::string_view line = procLocks.substr(0, end);
    procLocks.remove_prefix(end == std::string_view::npos ? procLocks.size() : end + 1);
    // "1: FLOCK  ADVISORY  WRITE 2735 00:1a:1234 0 EOF"; a waiter's line has "->" after the number.
    std::vector<std::string_view> w = wordsOf(line);
    if (w.size() < 6 || w[1] != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    uint64_t inode = 0;
    pid_t pid = 0;
    if (!parseFileId(w[5], major, minor, inode) || !parseNumber(w[4], pid)) continue;
    if (::makedev(major, minor) == dev && inode == static_cast<uint64_t>(ino)) return pid;
  }
  return std::nullopt;
}

std::string ReadProcLocks(std::string& error) { return readWhole("/proc/locks", error); }

LockHolder FindLockHolder(const struct stat& lockFile, std::string_view procLocks) {
  LockHolder h;
  std::optional<pid_t> pid = FlockHolder(procLocks, lockFile.st_dev, lockFile.st_ino);
  if (!pid) return h;
  h.pid = *pid;
  if (*pid <= 0) {
    h.holder = Holder::kUnknown;
    h.why = "the lock is held by a process outside this pid namespace";
    return h;
  }
  bool open = false;
  if (int err = hasFileOpen(*pid, lockFile.st_dev, lockFile.st_ino, open); err != 0 && err != ENOENT) {
    h.holder = Holder::kUnknown;
    h.why = "cannot tell whether pid " + std::to_string(*pid) +
            " is the agent: " + types::SysErrorText("list", "/proc/" + std::to_string(*pid) + "/fd", err);
    return h;
  }
  std::string error;
  std::optional<ProcessStat> stat;
  if (open) stat = ParseProcessStat(readWhole("/proc/" + std::to_string(*pid) + "/stat", error));
  if (!stat) {
    // The process that took the lock has ended while another (a child given its descriptor)
    // still holds it, and its pid may belong to an unrelated process by now.
    h.holder = Holder::kUnrelated;
    h.why = "its lock is still held, but pid " + std::to_string(*pid) +
            ", which took it, does not have the lock file open: the agent has ended and another process holds "
            "the lock";
    return h;
  }
  h.holder = stat->state == 'T' || stat->state == 't' ? Holder::kPaused : Holder::kRunning;
  h.startedUnix = startedUnixSeconds(stat->startTicks);
  return h;
}

}  // namespace devkit::ctl
