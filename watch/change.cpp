// Text forms of a change, for log lines and tests.
#include "watch/change.h"

namespace watch {

std::string_view OpText(ChangeOp op) {
  switch (op) {
    case ChangeOp::kModified:
      return "M";
    case ChangeOp::kDeleted:
      return "D";
    case ChangeOp::kScanDone:
      return "R";
    // Shares the return after the switch with values outside the enumerators, so no path runs off
    // the end.
    case ChangeOp::kReadable:
      break;
  }
  return "readable";
}

std::string ChangeText(const Change& change) {
  switch (change.op) {
    case ChangeOp::kModified:
    case ChangeOp::kDeleted:
      // OpText gives a view, so it is copied into a string for + to extend: kDeleted with a.json
      // becomes "D a.json".
      return std::string(OpText(change.op)) + " " + change.name;
    case ChangeOp::kScanDone:
      return "R done";
    case ChangeOp::kReadable:
      break;
  }
  return "readable";
}

}  // namespace watch
