// One copy per agent: an exclusive flock(2) on "<runDir>/<agent>.lock", whose content is the
// holder's pid. The descriptor stays open for the life of the process, so the kernel lets go of
// the lock when the process ends, however it ends.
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
    char text[32];
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n > 0 && text[n - 1] == '\n') return std::string(text, static_cast<size_t>(n - 1));
    std::this_thread::sleep_for(kHolderPidPause);
  }
  return "unknown";
}

}  // namespace

std::string AgentLockPath(std::string_view agent, const std::string& runDir) {
  return runDir + "/" + std::string(agent) + ".lock";
}

void StartAgentGuard(std::string_view agent, const std::string& runDir) {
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
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    log::Fatalf("{}", SysErrorText("write", path, errno));
  }
  // fd is kept open on purpose: closing it would release the lock.
}

}  // namespace types
