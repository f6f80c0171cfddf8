// Private mount namespace with tmpfs on /var/tmp and /run (and /var/run when it is a directory).
#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

}  // namespace

bool EnterPrivateNamespace(std::string* why) {
  // Read before unshare, since in a new user namespace without a mapping these calls return the
  // overflow ids.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return fail(why, "unshare(CLONE_NEWNS)");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail(why, "unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    // The kernel lets an unprivileged process write gid_map only after setgroups has been denied.
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return fail(why, "uid_map");
    if (!writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return fail(why, "gid_map");
  }
  // Without this, mounts under a shared root would spread back to the parent namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail(why, "make / private");
  if (::mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") != 0) return fail(why, "tmpfs on /var/tmp");
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return fail(why, "tmpfs on /run");
  struct stat st;
  if (::lstat("/var/run", &st) == 0 && S_ISDIR(st.st_mode)) {
    if (::mount("tmpfs", "/var/run", "tmpfs", 0, "mode=0755") != 0) return fail(why, "tmpfs on /var/run");
  }
  return true;
}

}  // namespace testsupport
