#include "watch/testing/overflow.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace watch::testing {
namespace {

// Beyond this, filling the queue takes long enough to slow the tests noticeably.
constexpr long kMaxFillableQueue = 1L << 20;
// Writes beyond the limit, so that the overflow does not hang on the last few events.
constexpr long kOverfill = 8192;

}  // namespace

long QueuedEventsLimit() {
  long limit = 0;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
    std::fclose(f);
  }
  return limit;
}

bool OverflowEventQueue(const std::string& dir) {
  const long limit = QueuedEventsLimit();
  if (limit <= 0 || limit > kMaxFillableQueue) return false;
  const std::string a = dir + "/.overflow-a";
  const std::string b = dir + "/.overflow-b";
  int fa = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int fb = ::open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fa >= 0 && fb >= 0;
  // Alternating writes are never merged by the kernel into one event.
  for (long i = 0; ok && i < limit + kOverfill; ++i) ok = ::write(i % 2 ? fb : fa, "x", 1) == 1;
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  return ok;
}

bool WhileOverflowed(pid_t pid, const std::string& dir, const std::function<void()>& meanwhile) {
  int status = 0;
  bool stopped = ::kill(pid, SIGSTOP) == 0 && ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
  bool overflowed = stopped && OverflowEventQueue(dir);
  meanwhile();
  ::kill(pid, SIGCONT);
  return overflowed;
}

}  // namespace watch::testing
