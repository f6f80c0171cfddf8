// What every reference sibling agent shares: its fixed directories, the command line, start-up,
// and publishing or removing one status file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/commandline.h"
#include "types/log.h"
#include "types/record.h"

namespace devkit {

struct AgentPaths {
  std::string name;       // the agent's directory name, as the restart markers use it
  std::string configDir;  // "/var/tmp/<name>/config"
  std::string statusDir;  // "/var/run/<name>/status"
};
AgentPaths PathsFor(std::string_view name);

// The agents' one command line (types/commandline.h): ends the program for --version, -v,
// --help or a usage error; returns when the agent is to run. `about` is the help's description;
// `flags` are the agent's own options.
void ParseCommandLine(int argc, char** argv, std::string_view program, std::string_view about,
                      std::vector<types::AgentFlag> flags = {});

// Takes the agent's lock (types/agentlock.h: one copy runs, and stewardctl status sees which),
// logs "Starting <name>", removes the agent's stale "restarted" marker, prepares its base, config
// and status directories (created 0700, or checked before they are trusted) and removes
// temporaries that a killed run left. Any failure is fatal.
void PrepareAgent(const AgentPaths& paths);

// Publishes `status` at `path` by atomic replacement; a status that cannot be written is fatal,
// since a stale record left behind would be believed by the client.
void WriteStatusFile(const std::string& path, const types::Record& status, std::string_view writer);
// Removes a status file; one that is already gone is fine, other failures are logged.
void RemoveStatusFile(const std::string& path);

}  // namespace devkit
