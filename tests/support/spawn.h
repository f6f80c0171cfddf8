// Starting a program in a child process, the one fork and exec of the test support.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Starts `path` with `args` in a child whose standard output goes to `out`, standard error to
// `err` and, unless `in` is -1, standard input comes from `in`; the caller closes its own copies.
// Everything the child uses is made before the fork, so the caller may run threads. The child's
// pid, or -1 when the fork failed.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args, int out, int err, int in = -1);

}  // namespace testsupport
