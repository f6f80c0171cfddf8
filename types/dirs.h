// Directories an agent uses: created with mode 0700 when missing; an existing one is checked
// before it is trusted (a real directory, owned by this user, not writable by group or others)
// and never changed. And the one lister of a directory's entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace types {

// The system's shared directories under which the agents keep theirs; they and their own
// ancestors are not the agents' and are used as they are (/var/tmp is sticky and world-writable,
// /var/run is often a symbolic link to /run).
inline constexpr std::string_view kSystemDirectories[] = {"/var/tmp", "/var/run", "/run", "/tmp"};
bool IsSystemDirectory(std::string_view path);

// Creates `path` (and, when `withParents`, its missing parents, each with mode 0700) or checks
// the existing directory. With `withParents` the parents that exist below the system's shared
// directory are checked too: atomic writes put their temporaries in the parent. The error names
// the path and says why it was refused.
Status PrepareDirectory(const std::string& path, bool withParents);

// The check alone, for a directory that exists.
Status CheckTrustedDirectory(const std::string& path);

// The names of every entry of `dir` but "." and "..", in the order the directory gives them. The
// error is "open <dir>: <reason>" or "readdir <dir>: <reason>".
Result<std::vector<std::string>> ListDirectory(const std::string& dir);

}  // namespace types
