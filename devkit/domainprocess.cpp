// Domain processes: started with posix_spawn, taken over by pid and start time, watched and
// ended through pidfds.
#include "devkit/domainprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// The glibc 2.36 headers of Debian's cross toolchains declare the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "devkit/procstat.h"
#include "types/log.h"

extern char** environ;

namespace devkit {
namespace {

std::string howEnded(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    return "killed by signal " + std::to_string(info.si_status) + " (" + strsignal(info.si_status) + ")";
  }
  return "ended";
}

// Waits until the pidfd is readable (the process has ended) or `limit` has passed.
bool waitEnded(int pidfd, std::chrono::milliseconds limit) {
  struct pollfd p {
    pidfd, POLLIN, 0
  };
  int r;
  do r = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (r < 0 && errno == EINTR);
  return r > 0;
}

// /proc/<pid>/stat: one line well below kProcStatSize bytes.
constexpr size_t kProcStatSize = 1024;
std::optional<std::string> readProcStat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kProcStatSize, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

void RunPlaceholderIfAsked(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], kPlaceholderArgument) != 0) return;
  ::prctl(PR_SET_NAME, argv[0]);
  for (;;) ::pause();
}

types::Result<DomainProcess> Spawn(const SpawnRequest& request) {
  // The child starts with default signal handling, nothing blocked, only the descriptors it is
  // given, and in a session of its own, so that a signal meant for vmrunner's terminal or process
  // group does not reach the domains.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (request.outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, request.outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, request.outputFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Copies above every target, so that placing one never overwrites another before it is used.
  const int passed = static_cast<int>(request.passFds.size());
  std::vector<int> copies;
  for (int fd : request.passFds) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + passed);
    if (copy < 0) {
      int e = errno;
      for (int c : copies) ::close(c);
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      return types::Error{"cannot start " + request.path + ": " + std::strerror(e)};
    }
    copies.push_back(copy);
  }
  for (int i = 0; i < passed; ++i) posix_spawn_file_actions_adddup2(&actions, copies[i], 3 + i);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(request.passFds.size()));

  std::vector<char*> argv;
  for (const std::string& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : request.extraEnv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, request.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int fd : copies) ::close(fd);
  if (err != 0) return types::Error{"cannot start " + request.path + ": " + std::strerror(err)};
  // The child is not reaped before its pidfd is open, so the pid cannot have been reused.
  DomainProcess process{pid, ::pidfd_open(pid, 0), 0, true};
  if (process.pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return types::Error{std::string("cannot watch the domain process: pidfd_open: ") + std::strerror(e)};
  }
  process.startTime = ProcessStartTime(pid).value_or(0);
  return process;
}

types::Result<DomainProcess> StartPlaceholder(const std::string& name) {
  std::string comm = ("dom-" + name).substr(0, 15);
  return Spawn({"/proc/self/exe", {comm, kPlaceholderArgument}, {}, -1, {}});
}

std::optional<std::string> WaitForEnd(DomainProcess& process, std::chrono::milliseconds limit) {
  if (!waitEnded(process.pidfd, limit)) return std::nullopt;
  return CollectEnded(process);
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  std::optional<std::string> text = readProcStat(pid);
  std::optional<ProcessStat> stat = text ? ParseProcessStat(*text) : std::nullopt;
  if (!stat) return std::nullopt;
  return stat->startTicks;
}

types::Result<DomainProcess> TakeOverProcess(pid_t pid, uint64_t startTime) {
  if (pid <= 0) return types::Error{"no process"};
  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) return types::Error{"process " + std::to_string(pid) + " is gone"};
  // Compared after the pidfd is open: when the start time is still the recorded one, the pidfd
  // refers to the recorded process and not to a later one that was given the same pid.
  std::optional<uint64_t> now = ProcessStartTime(pid);
  if (!now || *now != startTime || waitEnded(pidfd, std::chrono::milliseconds(0))) {
    ::close(pidfd);
    return types::Error{"process " + std::to_string(pid) + " is gone"};
  }
  return DomainProcess{pid, pidfd, startTime, false};
}

std::string CollectEnded(DomainProcess& process) {
  std::string how = "ended";
  if (process.child) {
    siginfo_t info{};
    // WNOHANG: a process that could not be signalled may still run; it is not waited for.
    if (::waitid(P_PIDFD, static_cast<id_t>(process.pidfd), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
      how = howEnded(info);
    }
  }
  ::close(process.pidfd);
  process = DomainProcess{};
  return how;
}

void EndProcess(DomainProcess& process, std::chrono::milliseconds grace) {
  if (process.pidfd < 0) return;
  if (::pidfd_send_signal(process.pidfd, SIGTERM, nullptr, 0) == 0 && !waitEnded(process.pidfd, grace)) {
    ::pidfd_send_signal(process.pidfd, SIGKILL, nullptr, 0);
    waitEnded(process.pidfd, std::chrono::milliseconds(-1));
  }
  CollectEnded(process);
}

bool HasEnded(const DomainProcess& process) {
  return process.pidfd >= 0 && waitEnded(process.pidfd, std::chrono::milliseconds(0));
}

bool SignalProcess(const DomainProcess& process, int signal) {
  return process.pidfd >= 0 && ::pidfd_send_signal(process.pidfd, signal, nullptr, 0) == 0;
}

}  // namespace devkit
