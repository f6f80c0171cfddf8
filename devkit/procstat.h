// What /proc/<pid>/stat says of a process, for vmrunner's takeover of a domain process and for
// stewardctl's view of an agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace devkit {

// A process's state letter (R, S, D, T stopped by a signal, t stopped by a tracer, Z...) and
// when it started, in clock ticks since boot.
struct ProcessStat {
  char state = 0;
  uint64_t startTicks = 0;
};
// nullopt for a text that is not that file's form. The command name may hold blanks and
// parentheses: the fields are counted from the last ')'.
std::optional<ProcessStat> ParseProcessStat(std::string_view text);

}  // namespace devkit
