// Start-up, command line and status files of the reference sibling agents.
#include "devkit/agentcommon.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "types/agentlock.h"
#include "types/commandline.h"
#include "types/dirs.h"
#include "types/recordfile.h"
#include "watch/waitforfile.h"

namespace devkit {

// Derives an agent's directories from its name, answers its command line, and readies the
// directories before any status is written. PrepareAgent needs the directories in place before it
// clears the marker and temporaries. A directory that cannot be prepared or a status that cannot
// be written is fatal, while a failed removal is only logged.
AgentPaths PathsFor(std::string_view name) {
  std::string n(name);
  return {n, "/var/tmp/" + n + "/config", "/var/run/" + n + "/status"};
}

void ParseCommandLine(int argc, char** argv, std::string_view program, std::string_view about,
                      std::vector<types::AgentFlag> flags) {
  if (std::optional<int> ended = types::AgentCommandLine(argc, argv, {program, about, BUILD_VERSION, std::move(flags)}))
    std::exit(*ended);
}

void PrepareAgent(const AgentPaths& paths) {
  types::StartAgentGuard(paths.name, "/var/run/" + paths.name, BUILD_VERSION);
  types::log::Logf("Starting {}", paths.name);
  for (const std::string& dir :
       {"/var/tmp/" + paths.name, paths.configDir, "/var/run/" + paths.name, paths.statusDir}) {
    types::Status s = types::PrepareDirectory(dir, true);
    if (!s) types::log::Fatalf("{}", s.error().text);
  }
  watch::CleanupRestarted(paths.name);
  types::RemoveStaleTemporaries(paths.statusDir, paths.name);
}

void WriteStatusFile(const std::string& path, const types::Record& status, std::string_view writer) {
  types::WriteRecordOrEnd(status, path, writer, false);
}

void RemoveStatusFile(const std::string& path) {
  // ENOENT counts as success, so removing the same status twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    types::log::Logf("{}", types::SysErrorText("remove", path, errno));
  }
}

}  // namespace devkit
