// Placeholder domain processes: fork, supervise through SIGCHLD (a signalfd), stop.
#include "devkit/domainprocess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "types/log.h"

namespace devkit {
namespace {

std::string howEnded(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
           ")";
  return "ended";
}

// The child: only async-signal-safe calls between fork and its end.
[[noreturn]] void runPlaceholder(pid_t parent, const char* comm) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive vmrunner
  if (getppid() != parent) _exit(0);
  syscall(SYS_close_range, 3U, ~0U, 0U);
  prctl(PR_SET_NAME, comm);
  for (;;) pause();
}

}  // namespace

int StartChildWatch() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) types::log::Fatalf("{}: signalfd", std::strerror(errno));
  return fd;
}

void DrainChildWatch(int fd) {
  struct signalfd_siginfo info[16];
  while (read(fd, info, sizeof info) > 0) {
  }
}

types::Result<pid_t> StartPlaceholder(const std::string& name) {
  std::string comm = ("dom-" + name).substr(0, 15);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return types::Error{std::string("cannot start the domain process: ") + std::strerror(errno)};
  if (pid == 0) runPlaceholder(parent, comm.c_str());
  return pid;
}

std::optional<std::string> ReapIfEnded(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return howEnded(status);
  if (r < 0 && errno == ECHILD) return "ended";
  return std::nullopt;
}

void StopPlaceholder(pid_t pid) {
  if (kill(pid, SIGTERM) != 0 && errno == ESRCH) {
    waitpid(pid, nullptr, WNOHANG);
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace devkit
