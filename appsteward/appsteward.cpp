// The appsteward program: its options, start-up, and then its inputs served for ever.
#include "appsteward/appsteward.h"

#include <optional>

#include "appsteward/agent.h"
#include "appsteward/fixeddirs.h"
#include "appsteward/inputs.h"
#include "types/agentlock.h"
#include "types/commandline.h"
#include "types/dirs.h"
#include "types/log.h"
#include "types/recordfile.h"
#include "watch/waitforfile.h"

#ifndef BUILD_VERSION
#define BUILD_VERSION "unknown"
#endif

namespace appsteward {

using types::log::Logf;

namespace {

// cfgcourier's directories are its own, not ours to refuse: its stale marker is left (with a line)
// when they cannot be trusted, so that a planted link cannot make us remove a file elsewhere.
void cleanupCfgcourierRestart() {
  for (const char* dir : {kCfgcourierBaseDir, kCfgcourierConfigDir}) {
    if (!types::PathExists(dir)) continue;
    if (types::Status s = types::CheckTrustedDirectory(dir); !s) {
      Logf("Leaving the restart marker of cfgcourier: {}\n", s.error().text);
      return;
    }
  }
  watch::CleanupRestart("cfgcourier");
}

// Before any watcher starts: our directories created (or checked when present), then the stale
// restart markers and temporary files of an earlier run removed. The checks come first so that
// a planted link cannot make us remove a marker elsewhere.
void prepareDirectories() {
  for (const char* dir : kOwnedDirs) {
    types::Status s = types::PrepareDirectory(dir, true);
    if (!s) types::log::Fatalf("{}", s.error().text);
  }
  // netweaver's device status directory is not ours to create, but is checked like ours.
  if (types::PathExists(kDeviceNetworkStatusDir)) {
    types::Status s = types::CheckTrustedDirectory(kDeviceNetworkStatusDir);
    if (!s) types::log::Fatalf("{}", s.error().text);
  }
  watch::CleanupRestarted("appsteward");
  for (const char* agent : {"fetcher", "imgcheck", "keymint", "netweaver", "vmrunner"}) watch::CleanupRestart(agent);
  cleanupCfgcourierRestart();
  for (const char* dir : kWrittenDirs) types::RemoveStaleTemporaries(dir, kWriterName);
}

}  // namespace

int Main(int argc, char** argv) {
  const types::AgentUsage usage{"appsteward",
                                "Drives each application instance through image fetch, image check, identity,\n"
                                "networks and domain, through the config and status files of its sibling agents.",
                                BUILD_VERSION};
  if (std::optional<int> ended = types::AgentCommandLine(argc, argv, usage)) return *ended;
  types::StartAgentGuard(kWriterName, kRunDir, BUILD_VERSION);
  types::NoteFixedUmask();
  Logf("Starting appsteward\n");
  prepareDirectories();
  watch::SignalRestart("appsteward");

  const std::vector<std::unique_ptr<watch::LineSource>> sources = WatchInputs();
  Agent agent;
  agent.ReadBackConfigs();
  return ServeInputs(agent, sources);
}

}  // namespace appsteward
