// keymint's program: command line, start-up, the main loop, the restart handler and the one
// routine that publishes a status.
#include "keymint/keymint.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "keymint/opensslsetup.h"
#include "types/agentlock.h"
#include "types/dirs.h"
#include "types/log.h"
#include "types/recordfile.h"
#include "watch/directorywatch.h"
#include "watch/serveloop.h"
#include "watch/waitforfile.h"

#ifndef KEYMINT_BUILD_VERSION
#define KEYMINT_BUILD_VERSION "unknown"
#endif

namespace keymint {
namespace {

using types::log::Logf;
using types::log::Warnf;

}  // namespace

void writeEIDStatus(const types::EIDStatus& status, const std::string& statusFilename) {
  // A status its readers (appsteward, and this agent after a restart) would refuse is not
  // written: it could never be read back, nor removed through its config.
  types::WriteStatusRecordOrEnd(status, statusFilename, kAgentName);
}

void handleRestart() {
  Logf("handleRestart(true)\n");
  watch::SignalRestarted(kAgentName);
}

int Main() {
  types::StartAgentGuard(kAgentName, kStatusBaseDir, KEYMINT_BUILD_VERSION);
  // Before any thread: TZ naming the system's zone file keeps the same zone, and spares mktime
  // (the certificate's end date) a stat of that file at every allocation.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  types::NoteFixedUmask();
  Logf("Starting keymint\n");
  PrepareOpenssl();
  // The directories are checked before the stale marker goes: a planted link must not make us
  // remove a file elsewhere.
  for (const char* dir : {kConfigBaseDir, kConfigDir, kStatusBaseDir, kStatusDir}) {
    types::Status prepared = types::PrepareDirectory(dir, false);
    if (!prepared) types::log::Fatalf("{}", prepared.error().text);
  }
  watch::CleanupRestarted(kAgentName);
  types::RemoveStaleTemporaries(kStatusDir, kAgentName);

  std::unique_ptr<watch::LineSource> changes = watch::WatchConfigStatus(kConfigDir, kStatusDir);
  watch::ServeLoop loop;
  bool replayed = false;
  loop.Supervise([&] { return replayed ? "Serving" : "Replaying the EID configs"; });
  loop.PublishMetrics("keymint", KEYMINT_BUILD_VERSION, eidMetrics);
  loop.Add(
      *changes,
      [&, dispatch = watch::ConfigDispatcher<types::EIDConfig, types::EIDStatus>(
              kConfigDir, kStatusDir,
              {.create = handleCreate, .modify = handleModify, .remove = handleDelete, .restart = handleRestart})](
          const watch::Change& change) {
        dispatch(change);
        if (change.op == watch::ChangeOp::kScanDone) {
          replayed = true;
          loop.Ready();
        }
      },
      kConfigDir);
  loop.Serve();
  return 1;  // the loop is never stopped in the program
}

}  // namespace keymint
