// Child processes for the one-copy and closed-reader tests of both agents.
#include "tests/support/agentrun.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/spawn.h"

namespace testsupport {

pid_t SpawnAgent(const std::string& binary, const std::string& outPath, bool closedReader) {
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int pipeEnds[2] = {-1, -1};
  if (out < 0 || (closedReader && ::pipe2(pipeEnds, O_CLOEXEC) != 0)) return -1;
  const pid_t pid = Spawn(binary, {}, closedReader ? pipeEnds[1] : out, out);
  ::close(out);
  if (closedReader) {
    ::close(pipeEnds[0]);  // the reader is gone before the agent writes its first line
    ::close(pipeEnds[1]);
  }
  return pid;
}

int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace testsupport
