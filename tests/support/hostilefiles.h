// Test support for the hostile-file tables of the program tests: the files a buggy or hostile
// peer could leave in a watched directory, the directories a local user could plant, a look at the namespace's file
// tree before and after, and a search of an agent's log for the line that names a case.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// One entry that a peer could leave under a record's name.
struct HostileFile {
  std::string what;  // the case, for the test's trace
  std::string file;  // the entry's name in the watched directory
  std::function<void(const std::string& path)> plant;
  // The agent logs a line holding every one of these texts; "{path}" stands for the entry's path
  // and "{file}" for its name.
  std::vector<std::string> logged;
};

// A case whose entry is a regular file with this content.
HostileFile JsonFile(std::string what, std::string file, std::string content, std::vector<std::string> logged);

// The cases every watched directory gets, whatever its record: empty, truncated, not JSON, not an
// object, deeply nested, invalid UTF-8, a NUL byte, over the size bound, a symbolic link (to a
// valid record in `bait`, a directory outside the agents'), a directory and a FIFO named *.json,
// and the names ".json", "..json" and "...json" whose keys are not one file name. `valid` is the
// JSON of a valid record of the directory's type, which the link's target holds (created now);
// `file(i)` gives the entry name of case i.
std::vector<HostileFile> CommonHostileFiles(const std::string& valid, const std::string& bait,
                                            const std::function<std::string(int)>& file);

// JSON text nested `depth` levels deep in arrays, and a record with a huge array under `field`
// whose elements are `element`, of about `bytes` bytes (0: just under the size bound of record files).
std::string DeeplyNested(int depth);
std::string HugeArray(const std::string& field, const std::string& element, size_t bytes = 0);

// One way a local user could plant a directory that an agent uses, before the agent starts, and
// the reason the agent gives when it refuses it ("refusing directory DIR: REASON").
struct PlantedDirectory {
  std::string what;  // the case, for the test's trace
  std::function<void(const std::string& dir)> plant;
  std::string reason;
};

// The plants every agent refuses: a symbolic link to `elsewhere` (which `fillElsewhere` fills
// first, with what the link is to lead to), a directory writable by group, one writable by
// others, and, when the test runs as root, one owned by another user.
std::vector<PlantedDirectory> PlantedDirectories(const std::string& elsewhere,
                                                 const std::function<void()>& fillElsewhere);

// Every entry below the roots (links not followed), with its type, mode, size, time and content
// (for regular files).
using Tree = std::map<std::string, std::string>;
Tree SnapshotTree(const std::vector<std::string>& roots);

// The paths new, changed or gone between the two trees that do not lie at or below one of `allowed`.
std::vector<std::string> ChangesOutside(const Tree& before, const Tree& after, const std::vector<std::string>& allowed);

// True when one line of `log` holds every text of `parts` (a text ending in a line feed ends the line).
bool HasLineWith(const std::string& log, const std::vector<std::string>& parts);

// `parts` with "{path}" and "{file}" filled in.
std::vector<std::string> FillIn(const std::vector<std::string>& parts, const std::string& path,
                                const std::string& file);

// Writes a whole file (create or truncate).
void WriteWholeFile(const std::string& path, const std::string& content, mode_t mode = 0644);

}  // namespace testsupport
