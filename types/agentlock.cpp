// One copy per agent: an exclusive flock(2) on "<runDir>/<agent>.lock", whose content is the
// holder's pid and version, a line each. The descriptor stays open for the life of the process,
// so the kernel lets go of the lock when the process ends, however it ends.
#include "types/agentlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "types/dirs.h"
#include "types/log.h"
#include "types/recordfile.h"

namespace types {
namespace {

// How long a second copy waits for a holder that has the lock but not yet written its pid.
constexpr int kHolderPidReads = 50;
constexpr auto kHolderPidPause = std::chrono::milliseconds(2);

// The pid the holder wrote into the lock file, or "unknown".
std::string holderPid(int fd) {
  for (int attempt = 0; attempt < kHolderPidReads; ++attempt) {
    char text[kMaxAgentLockFileSize];
    ssize_t n = ::pread(fd, text, sizeof text, 0);
    AgentLockContent content = ParseAgentLock(std::string_view(text, n > 0 ? static_cast<size_t>(n) : 0));
    if (!content.pid.empty()) return content.pid;
    std::this_thread::sleep_for(kHolderPidPause);
  }
  return "unknown";
}

}  // namespace

std::string AgentLockPath(std::string_view agent, const std::string& runDir) {
  return runDir + "/" + std::string(agent) + ".lock";
}

AgentLockContent ParseAgentLock(std::string_view text) {
  // Each field counts only once its line is complete: a holder may be writing it just now.
  AgentLockContent content;
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return content;
  content.pid = std::string(text.substr(0, end));
  text.remove_prefix(end + 1);
  end = text.find('\n');
  if (end != std::string_view::npos) content.version = std::string(text.substr(0, end));
  return content;
}

void StartAgentGuard(std::string_view agent, const std::string& runDir, std::string_view version) {
  ::signal(SIGPIPE, SIG_IGN);
  Status prepared = PrepareDirectory(runDir, true);
  if (!prepared) log::Fatalf("{}", prepared.error().text);
  const std::string path = AgentLockPath(agent, runDir);
  // Opened as a record file is: a planted link or FIFO neither redirects nor blocks the start.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) log::Fatalf("{}", SysErrorText("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) log::Fatalf("{}", SysErrorText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) log::Fatalf("lock {}: not a regular file", path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) log::Fatalf("{}", SysErrorText("lock", path, errno));
    log::Fatalf("{}: lock {} is held by pid {}", agent, path, holderPid(fd));
  }
  const std::string content = std::to_string(::getpid()) + "\n" + std::string(version) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    log::Fatalf("{}", SysErrorText("write", path, errno));
  }
  // fd is kept open on purpose: closing it would release the lock.
}

}  // namespace types
