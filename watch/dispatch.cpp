// Dispatch of changes: the checks, reads and decoding before a handler is called.
#include "watch/dispatch.h"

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

bool endsWithJson(std::string_view name) {
  return name.size() >= kJsonSuffix.size() && name.substr(name.size() - kJsonSuffix.size()) == kJsonSuffix;
}

std::string keyOf(const std::string& name) { return name.substr(0, name.size() - kJsonSuffix.size()); }

// ".json", "..json" and "...json" give the keys "", "." and "..": no record is named so, and
// such a key must never reach a handler that makes a path of it. False (logged) for those.
bool hasRecordKey(const Change& change) {
  if (types::IsSinglePathElement(keyOf(change.name))) return true;
  Logf("Ignoring file <{}> operation {}: its key is not a single file name\n", change.name, OpText(change.op));
  return false;
}

// False (logged) for a name that is not "<key>.json" with a key of one path element.
bool namesRecord(const Change& change) {
  if (!endsWithJson(change.name)) {
    Logf("Ignoring file <{}> operation {}\n", change.name, OpText(change.op));
    return false;
  }
  return hasRecordKey(change);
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

namespace dispatch_detail {

Step ResolveConfigChange(const Change& change, const std::string& configDir, const std::string& statusDir,
                         types::ConfigRecord& config, types::StatusRecord& status, std::string& statusFilename) {
  switch (change.op) {
    case ChangeOp::kScanDone:
      Logf("Received restart <done> ignored\n");
      return Step::kScanDone;
    case ChangeOp::kReadable:
      Fatalf("Unknown operation from Watcher: {}", OpText(change.op));
    case ChangeOp::kModified:
      if (change.name == "restart") {
        Logf("Found restart file\n");
        return Step::kMarker;
      }
      break;
    case ChangeOp::kDeleted:
      break;
  }
  if (!namesRecord(change)) return Step::kDrop;
  statusFilename = statusDir + "/" + change.name;
  if (change.op == ChangeOp::kDeleted) {
    if (!types::PathExists(statusFilename)) {
      Logf("File disappeared <{}>\n", change.name);
      return Step::kDrop;
    }
    if (!readRecord(statusFilename, status) || !status.VerifyFilename(change.name)) return Step::kDrop;
    return Step::kDelete;
  }
  if (!readRecord(configDir + "/" + change.name, config) || !config.VerifyFilename(change.name)) return Step::kDrop;
  if (!types::PathExists(statusFilename)) return Step::kCreate;
  if (!readRecord(statusFilename, status) || !status.VerifyFilename(change.name)) return Step::kDrop;
  if (status.CheckPendingAdd()) return Step::kCreate;
  if (status.CheckPendingDelete()) return Step::kDelete;
  return Step::kModify;
}

Step ResolveStatusChange(const Change& change, const std::string& statusDir, types::Record& status, std::string& key) {
  switch (change.op) {
    case ChangeOp::kScanDone:
      Logf("Received restart <done>; ignored\n");
      return Step::kScanDone;
    case ChangeOp::kReadable:
      Fatalf("Unknown operation from Watcher: {}", OpText(change.op));
    case ChangeOp::kModified:
      if (change.name == "restarted") {
        Logf("Found restarted file\n");
        return Step::kMarker;
      }
      break;
    case ChangeOp::kDeleted:
      break;
  }
  if (!namesRecord(change)) return Step::kDrop;
  key = keyOf(change.name);
  if (change.op == ChangeOp::kDeleted) return Step::kDelete;
  if (!readRecord(statusDir + "/" + change.name, status)) return Step::kDrop;
  return Step::kModify;
}

}  // namespace dispatch_detail
}  // namespace watch
