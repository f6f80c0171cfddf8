// Restart markers: empty files whose presence is the message. Signalling never truncates, so an
// existing marker keeps its times and a watcher sees no second change.
#include "watch/waitforfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "types/log.h"
#include "types/recordfile.h"

namespace watch {
namespace {

using types::log::Fatalf;
using types::log::Logf;

// Opened as record files are: a FIFO or device at the path cannot block the caller, and a
// symbolic link is not followed out of the directory. Such an entry is no marker: it is logged
// and left, and the caller goes on; any other failure to open is fatal.
void createMarker(const std::string& path) {
  types::log::Flush();  // the marker is a persisted effect: the lines that led to it go first
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR) {
      Logf("Refusing marker {}: {}\n", path, errno == ELOOP ? "is a symbolic link" : "not a regular file");
      return;
    }
    Fatalf("{}", types::SysErrorText("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) Fatalf("{}", types::SysErrorText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) Logf("Refusing marker {}: not a regular file\n", path);
  ::close(fd);
}

void removeMarker(const std::string& path) {
  if (!types::PathExists(path)) return;
  types::log::Flush();
  // Gone in between is what was wanted: only another failure is fatal.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fatalf("{}", types::SysErrorText("remove", path, errno));
}

}  // namespace

std::string RestartPath(const std::string& agent) { return "/var/tmp/" + agent + "/config/restart"; }

std::string RestartedPath(const std::string& agent) { return "/var/run/" + agent + "/status/restarted"; }

void SignalRestart(const std::string& agent) {
  Logf("SignalRestart({})\n", agent);
  createMarker(RestartPath(agent));
}

void SignalRestarted(const std::string& agent) {
  Logf("SignalRestarted({})\n", agent);
  createMarker(RestartedPath(agent));
}

void CleanupRestart(const std::string& agent) {
  Logf("CleanupRestart({})\n", agent);
  removeMarker(RestartPath(agent));
}

void CleanupRestarted(const std::string& agent) {
  Logf("CleanupRestarted({})\n", agent);
  removeMarker(RestartedPath(agent));
}

}  // namespace watch
