// Dispatch of change lines: every step that logs without calling a handler drops the line.
#include "watch/handleconfigstatus.h"

#include <new>
#include <string_view>

#include "types/log.h"
#include "types/recordfile.h"
#include "types/types.h"

namespace watch {
namespace {

using types::log::Fatalf;
using types::log::Logf;

constexpr std::string_view kJsonSuffix = ".json";

struct ChangeLine {
  std::string op;    // "M", "D" or "R"
  std::string name;  // the file name, from the third character on
};

// False for a line too short to carry an operation and a name; it is logged and dropped.
bool splitLine(const std::string& change, ChangeLine* line) {
  if (change.size() < 2) {
    Logf("Ignoring malformed change line <{}>\n", change);
    return false;
  }
  line->op = change.substr(0, 1);
  line->name = change.substr(2);
  return true;
}

bool endsWithJson(std::string_view name) {
  return name.size() >= kJsonSuffix.size() && name.substr(name.size() - kJsonSuffix.size()) == kJsonSuffix;
}

std::string keyOf(const std::string& name) { return name.substr(0, name.size() - kJsonSuffix.size()); }

// ".json", "..json" and "...json" give the keys "", "." and "..": no record is named so, and
// such a key must never reach a handler that makes a path of it. False (logged) for those.
bool hasRecordKey(const ChangeLine& line) {
  if (types::IsSinglePathElement(keyOf(line.name))) return true;
  Logf("Ignoring file <{}> operation {}: its key is not a single file name\n", line.name, line.op);
  return false;
}

// Reads the whole file at `path` and decodes it into `record`; false (logged) on failure.
// Running out of memory on a file drops its line like any other read failure: the record is
// the caller's fresh one and nothing else has changed, so the agent goes on with the next line.
bool readRecord(const std::string& path, types::Record& record) {
  try {
    types::Result<std::string> text = types::ReadRecordFile(path);
    if (!text) {
      Logf("{} for {}\n", text.error().text, path);
      return false;
    }
    if (types::Status s = record.DecodeJson(*text); !s) {
      Logf("{} {} file: {}\n", s.error().text, record.TypeName(), path);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    Logf("Not enough memory to read {} file: {}\n", record.TypeName(), path);
    return false;
  }
}

}  // namespace

void HandleConfigStatusEvent(const std::string& change, const std::string& configDirname,
                             const std::string& statusDirname, types::KelConfig& config, types::KelStatus& status,
                             const configCreateHandler& handleCreate, const configModifyHandler& handleModify,
                             const configDeleteHandler& handleDelete, const ConfigRestartHandler* handleRestart) {
  ChangeLine line;
  if (!splitLine(change, &line)) return;
  if (line.op == "R") {
    Logf("Received restart <{}> ignored\n", line.name);
    return;
  }
  if (line.name == "restart" && line.op == "M") {
    Logf("Found restart file\n");
    if (handleRestart != nullptr && *handleRestart) (*handleRestart)(true);
    return;
  }
  if (!endsWithJson(line.name)) {
    Logf("Ignoring file <{}> operation {}\n", line.name, line.op);
    return;
  }
  if (!hasRecordKey(line)) return;
  const std::string statusFilename = statusDirname + "/" + line.name;
  if (line.op == "D") {
    if (!types::PathExists(statusFilename)) {
      Logf("File disappeared <{}>\n", line.name);
      return;
    }
    if (!readRecord(statusFilename, status)) return;
    if (!status.VerifyFilename(line.name)) return;
    handleDelete(statusFilename, status);
    return;
  }
  if (line.op != "M") Fatalf("Unknown operation from Watcher: {}", line.op);

  const std::string configFilename = configDirname + "/" + line.name;
  if (!readRecord(configFilename, config)) return;
  if (!config.VerifyFilename(line.name)) return;
  if (!types::PathExists(statusFilename)) {
    handleCreate(statusFilename, config);
    return;
  }
  if (!readRecord(statusFilename, status)) return;
  if (!status.VerifyFilename(line.name)) return;
  if (status.CheckPendingAdd()) {
    handleCreate(statusFilename, config);
  } else if (status.CheckPendingDelete()) {
    handleDelete(statusFilename, status);
  } else {
    handleModify(statusFilename, config, status);
  }
}

void HandleStatusEvent(const std::string& change, const std::string& statusDirname, types::Record& status,
                       const statusCreateHandler& statusCreateFunc, const statusDeleteHandler& statusDeleteFunc,
                       const StatusRestartHandler* handleRestart) {
  ChangeLine line;
  if (!splitLine(change, &line)) return;
  if (line.op == "R") {
    Logf("Received restart <{}>; ignored\n", line.name);
    return;
  }
  if (line.name == "restarted" && line.op == "M") {
    Logf("Found restarted file\n");
    if (handleRestart != nullptr && *handleRestart) (*handleRestart)(true);
    return;
  }
  if (!endsWithJson(line.name)) {
    Logf("Ignoring file <{}> operation {}\n", line.name, line.op);
    return;
  }
  if (!hasRecordKey(line)) return;
  const std::string key = keyOf(line.name);
  if (line.op == "D") {
    statusDeleteFunc(key);
    return;
  }
  if (line.op != "M") Fatalf("Unknown operation from Watcher: {}", line.op);

  const std::string statusFilename = statusDirname + "/" + line.name;
  if (!readRecord(statusFilename, status)) return;
  statusCreateFunc(key, status);
}

}  // namespace watch
