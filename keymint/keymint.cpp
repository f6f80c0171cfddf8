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
#include "watch/serveloop.h"
#include "watch/waitforfile.h"
#include "watch/watchconfigstatus.h"

#ifndef KEYMINT_BUILD_VERSION
#define KEYMINT_BUILD_VERSION "unknown"
#endif

namespace keymint {
namespace {

using types::log::Logf;

constexpr mode_t kStatusFileMode = 0644;

enum class Command { kRun, kVersion, kUsage };

void printUsage(const char* program, std::string_view problem) {
  std::string text(problem);
  text += "\nUsage of ";
  text += program;
  text += ":\n  -v\tVersion\n";
  std::fputs(text.c_str(), stderr);
}

// The one option is -v (also --v); everything else, a request for help included, is refused.
Command parseCommandLine(int argc, char** argv) {
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-v" || arg == "--v") {
      version = true;
    } else if (arg.starts_with("-")) {
      printUsage(argv[0], "unknown option: " + std::string(arg));
      return Command::kUsage;
    } else {
      printUsage(argv[0], "unexpected argument: " + std::string(arg));
      return Command::kUsage;
    }
  }
  return version ? Command::kVersion : Command::kRun;
}

}  // namespace

void writeEIDStatus(const types::EIDStatus& status, const std::string& statusFilename) {
  // Encoding a record cannot fail; only the write can.
  std::string json = status.EncodeJson();
  // A status its readers (appsteward, and this agent after a restart) would refuse is not
  // written: it could never be read back, nor removed through its config.
  if (json.size() > types::kMaxRecordFileSize) {
    Logf("Refusing to write {}: status of {} bytes exceeds the limit of {} bytes by {}\n", statusFilename, json.size(),
         types::kMaxRecordFileSize, json.size() - types::kMaxRecordFileSize);
    return;
  }
  types::Status written = types::WriteFileAtomic(statusFilename, json, kAgentName, kStatusFileMode);
  if (!written) types::log::Fatalf("{}{}", written.error().text, statusFilename);
}

void handleRestart() {
  Logf("handleRestart(true)\n");
  watch::SignalRestarted(kAgentName);
}

int Main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : kAgentName;
  switch (parseCommandLine(argc, argv)) {
    case Command::kUsage:
      return 2;
    case Command::kVersion:
      types::log::Printf("{}: {}\n", program, KEYMINT_BUILD_VERSION);
      return 0;
    case Command::kRun:
      break;
  }

  types::StartAgentGuard(kAgentName, kStatusBaseDir);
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
  loop.Add(*changes,
           watch::ConfigDispatcher<types::EIDConfig, types::EIDStatus>(
               kConfigDir, kStatusDir,
               {.create = handleCreate, .modify = handleModify, .remove = handleDelete, .restart = handleRestart}));
  loop.Serve();
  return 1;  // the loop is never stopped in the program
}

}  // namespace keymint
