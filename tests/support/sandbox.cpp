// Private mount namespace with tmpfs on /var/tmp and /run (and /var/run when it is a directory).
#include "tests/support/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {
namespace {

// Moves the process into its own mount namespace and covers the fixed paths with empty tmpfs
// mounts, stopping at the first step that fails with the errno text in `why`. A caller who is not
// root first gets a user namespace in which it is mapped to root, which is what permits the
// mounts.
bool writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool fail(std::string* why, const std::string& what) {
  if (why) *why = what + ": " + std::strerror(errno);
  return false;
}

// The identity of a process's mount namespace ("mnt:[4026531841]"), or "" when it cannot be read.
std::string mountNamespaceOf(const std::string& pid) {
  char link[64];
  ssize_t n = ::readlink(("/proc/" + pid + "/ns/mnt").c_str(), link, sizeof link);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// The private mount namespace this program made for itself ("" until it has made one), and the
// process that made it: a forked child that exits through atexit must not end its parent.
std::string privateNamespace;
pid_t privateNamespaceMaker = 0;

// The parent of a process, from its /proc stat line; 0 when it cannot be read.
long parentOf(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(line.substr(paren + 1));
  std::string state;
  long ppid = 0;
  return rest >> state >> ppid ? ppid : 0;
}

// This process's children, and every other process in the private mount namespace it made:
// what its children left behind (domain processes start sessions of their own). Under qemu-user
// no child subreaper can be set, so what an agent leaves is re-parented to init, and only the
// namespace still names it; outside a namespace of its own, only the children count.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  const bool inOwnNamespace =
      !privateNamespace.empty() && self == privateNamespaceMaker && mountNamespaceOf("self") == privateNamespace;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    if (parentOf(e->d_name) == self || (inOwnNamespace && mountNamespaceOf(e->d_name) == privateNamespace)) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

void KillChildren() {
  for (;;) {
    std::vector<pid_t> left = children();
    if (left.empty()) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::usleep(1000);
  }
}

bool EnterPrivateNamespace(std::string* why) {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return fail(why, "unshare(CLONE_NEWNS)");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail(why, "unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return fail(why, "uid_map");
    if (!writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return fail(why, "gid_map");
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail(why, "make / private");
  if (::mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") != 0) return fail(why, "tmpfs on /var/tmp");
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return fail(why, "tmpfs on /run");
  struct stat st;
  if (::lstat("/var/run", &st) == 0 && S_ISDIR(st.st_mode)) {
    if (::mount("tmpfs", "/var/run", "tmpfs", 0, "mode=0755") != 0) return fail(why, "tmpfs on /var/run");
  }
  privateNamespace = mountNamespaceOf("self");
  privateNamespaceMaker = ::getpid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::atexit(KillChildren);
  return true;
}

}  // namespace testsupport
