// A change that a line source offers the event loop: what happened, and to which entry of the
// watched directory. Sources make it, dispatch reads it; it is never written out as text and read
// back, except in log lines and tests (ChangeText).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace watch {

enum class ChangeOp : uint8_t {
  kModified,  // the entry is there: found by a scan, or created, written or renamed into the directory
  kDeleted,   // the entry is gone: removed or renamed out, or a status without a config in a deletion pass
  kScanDone,  // the first scan of the directory (and its deletion pass) is over
  kReadable,  // the descriptor of a descriptor source is readable
};

struct Change {
  ChangeOp op = ChangeOp::kModified;
  std::string name;  // the entry's file name; empty for kScanDone and kReadable

  bool operator==(const Change&) const = default;
};

// The letter of an operation as log lines name it: "M", "D", "R"; "readable" for kReadable.
std::string_view OpText(ChangeOp op);

// "M <name>", "D <name>", "R done" or "readable": the form the log and the tests show.
std::string ChangeText(const Change& change);

}  // namespace watch
