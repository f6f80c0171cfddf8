// The fork and exec of the test support.
#include "tests/support/spawn.h"

#include <unistd.h>

namespace testsupport {

// Builds the argument vector, forks, and in the child copies the given descriptors onto the
// standard ones before execv; a child whose execv fails exits with 127.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args, int out, int err, int in) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (in >= 0) ::dup2(in, 0);
  ::execv(path.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace testsupport
