// Dispatch of changes: the checks, reads and decoding before a handler is called.
#include "watch/dispatch.h"

#include <new>
#include <optional>
#include <string_view>

#include "types/log.h"
#include "types/recordfile.h"
#include "types/types.h"
#include "watch/inputcounts.h"

namespace watch {
namespace {

using types::log::Fatalf;
using types::log::Logf;
using types::log::Warnf;

constexpr std::string_view kJsonSuffix = ".json";

bool endsWithJson(std::string_view name) {
  return name.size() >= kJsonSuffix.size() && name.substr(name.size() - kJsonSuffix.size()) == kJsonSuffix;
}

std::string keyOf(const std::string& name) { return name.substr(0, name.size() - kJsonSuffix.size()); }

// ".json", "..json" and "...json" give the keys "", "." and "..": no record is named so, and
// such a key must never reach a handler that makes a path of it. False (logged, and counted as a
// refusal of `inputDir`) for those.
bool hasRecordKey(const Change& change, const std::string& inputDir) {
  if (types::IsSinglePathElement(keyOf(change.name))) return true;
  Warnf("Ignoring file <{}> operation {}: its key is not a single file name\n", change.name, OpText(change.op));
  CountRefusal(inputDir, Refusal::kHostile);
  return false;
}

// False (logged) for a name that is not "<key>.json" with a key of one path element.
bool namesRecord(const Change& change, const std::string& inputDir) {
  if (!endsWithJson(change.name)) {
    Logf("Ignoring file <{}> operation {}\n", change.name, OpText(change.op));
    return false;
  }
  return hasRecordKey(change, inputDir);
}

// A read that failed, counted by the kind of its error.
void countReadFailure(const std::string& inputDir, const types::Error& error) {
  switch (error.kind) {
    case types::ErrorKind::kOverBound:
      return CountRefusal(inputDir, Refusal::kOverBound);
    case types::ErrorKind::kHostile:
      return CountRefusal(inputDir, Refusal::kHostile);
    case types::ErrorKind::kOther:
      return CountRefusal(inputDir, Refusal::kUnreadable);
  }
}

bool decodeRecord(const std::string& path, const std::string& text, types::Record& record,
                  const std::string& inputDir) {
  if (types::Status s = record.DecodeJson(text); !s) {
    Warnf("{} {} file: {}\n", s.error().text, record.TypeName(), path);
    CountRefusal(inputDir, Refusal::kUndecodable);
    return false;
  }
  return true;
}

void logOutOfMemory(const std::string& path, const types::Record& record, const std::string& inputDir) {
  Logf("Not enough memory to read {} file: {}\n", record.TypeName(), path);
  CountRefusal(inputDir, Refusal::kUnreadable);
}

// Reads the whole file at `path` and decodes it into `record`; false (logged, and counted as a
// refusal of `inputDir`, the directory served) on failure. Running out of memory on a file drops
// its line like any other read failure: the record is the caller's fresh one and nothing else has
// changed, so the agent goes on with the next line.
bool readRecord(const std::string& path, types::Record& record, const std::string& inputDir) {
  try {
    types::Result<std::string> text = types::ReadRecordFile(path);
    if (!text) {
      Warnf("{} for {}\n", text.error().text, path);
      countReadFailure(inputDir, text.error());
      return false;
    }
    return decodeRecord(path, *text, record, inputDir);
  } catch (const std::bad_alloc&) {
    logOutOfMemory(path, record, inputDir);
    return false;
  }
}

// readRecord of a file that may be absent, without a stat before the read: what stat would not
// find is kAbsent, with nothing logged.
enum class Read { kAbsent, kFailed, kRead };
Read readRecordIfPresent(const std::string& path, types::Record& record, const std::string& inputDir) {
  try {
    types::Result<std::optional<std::string>> text = types::ReadRecordFileIfPresent(path);
    if (!text) {
      Warnf("{} for {}\n", text.error().text, path);
      countReadFailure(inputDir, text.error());
      return Read::kFailed;
    }
    if (!*text) return Read::kAbsent;
    return decodeRecord(path, **text, record, inputDir) ? Read::kRead : Read::kFailed;
  } catch (const std::bad_alloc&) {
    logOutOfMemory(path, record, inputDir);
    return Read::kFailed;
  }
}

// The record's key is its file name; otherwise (logged) counted as undecodable.
template <class R>
bool namedByKey(const R& record, const std::string& name, const std::string& inputDir) {
  if (record.VerifyFilename(name)) return true;
  CountRefusal(inputDir, Refusal::kUndecodable);
  return false;
}

}  // namespace

namespace dispatch_detail {

Step ResolveConfigChange(const Change& change, const std::string& configDir, const std::string& statusDir,
                         types::ConfigRecord& config, types::StatusRecord& status, std::string& statusFilename,
                         const HeldStatus& heldStatus) {
  // The status as the owner holds it, or as read from its file.
  auto readStatus = [&] {
    if (heldStatus && heldStatus(statusFilename, status)) return Read::kRead;
    return readRecordIfPresent(statusFilename, status, configDir);
  };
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
  if (!namesRecord(change, configDir)) return Step::kDrop;
  statusFilename = statusDir + "/" + change.name;
  if (change.op == ChangeOp::kDeleted) {
    const Read read = readStatus();
    if (read == Read::kAbsent) {
      Logf("File disappeared <{}>\n", change.name);
      return Step::kDrop;
    }
    if (read == Read::kFailed || !namedByKey(status, change.name, configDir)) return Step::kDrop;
    return Step::kDelete;
  }
  if (!readRecord(configDir + "/" + change.name, config, configDir) || !namedByKey(config, change.name, configDir)) {
    return Step::kDrop;
  }
  const Read read = readStatus();
  if (read == Read::kAbsent) return Step::kCreate;
  if (read == Read::kFailed || !namedByKey(status, change.name, configDir)) return Step::kDrop;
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
  if (!namesRecord(change, statusDir)) return Step::kDrop;
  key = keyOf(change.name);
  if (change.op == ChangeOp::kDeleted) return Step::kDelete;
  if (!readRecord(statusDir + "/" + change.name, status, statusDir)) return Step::kDrop;
  return Step::kModify;
}

}  // namespace dispatch_detail
}  // namespace watch
