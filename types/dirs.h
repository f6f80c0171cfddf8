// Directories an agent uses: created with mode 0700 when missing; an existing one is checked
// before it is trusted (a real directory, owned by this user, not writable by group or others)
// and never changed.
#pragma once

#include <string>

#include "types/result.h"

namespace types {

// Creates `path` (and, when `withParents`, its missing parents, each with mode 0700) or checks
// the existing directory. The error names the path and says why it was refused.
Status PrepareDirectory(const std::string& path, bool withParents);

// The check alone, for a directory that exists.
Status CheckTrustedDirectory(const std::string& path);

}  // namespace types
