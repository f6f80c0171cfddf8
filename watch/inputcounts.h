// What happened to each watched directory besides its served changes: files refused (by reason)
// and the kernel queue's overflows with the rescans they started. Counted where it happens (the
// dispatch, the watcher, an agent's own checks) under the directory's path, and read by the
// loop's metrics under the same path, which is the input's name there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace watch {

// Why a record file was dropped without a handler, or a record refused by its agent.
enum class Refusal : uint8_t {
  kOverBound,    // a file or a record over one of its bounds
  kHostile,      // a link, no regular file, or a key that is no single file name
  kUndecodable,  // not a record of its directory's type, or one whose key is not its file name
  kUnreadable,   // a read that failed (an I/O error, no access, no memory)
};
inline constexpr size_t kRefusalReasons = 4;
// The reasons as the metrics name them, in the order above.
inline constexpr std::array<const char*, kRefusalReasons> kRefusalNames = {"bound", "hostile", "undecodable",
                                                                           "unreadable"};

struct InputCounts {
  std::array<uint64_t, kRefusalReasons> refused{};
  uint64_t overflows = 0;
  uint64_t rescans = 0;
};

void CountRefusal(std::string_view dir, Refusal reason);
void CountOverflow(std::string_view dir, bool rescanned);

// The counts of `dir` so far (zeros for a directory nothing was counted of).
InputCounts CountsOf(std::string_view dir);

}  // namespace watch
