// The fields of /proc/<pid>/stat that the devkit reads.
#include "devkit/procstat.h"

#include <charconv>
#include <cstddef>

namespace devkit {

std::optional<ProcessStat> ParseProcessStat(std::string_view text) {
  // "pid (comm) state ppid ...": the state is the 3rd field, the start time the 22nd, the 1st
  // and 20th after the comm.
  constexpr size_t kStartTimeAfterComm = 19;
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcessStat stat;
  size_t field = 0;
  for (size_t at = rest.find_first_not_of(' '); at != std::string_view::npos; at = rest.find_first_not_of(' ', at)) {
    size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view word = rest.substr(at, end - at);
    if (field == 0) {
      if (word.size() != 1) return std::nullopt;
      stat.state = word[0];
    } else if (field == kStartTimeAfterComm) {
      if (!word.empty() && word.back() == '\n') word.remove_suffix(1);
      auto [last, ec] = std::from_chars(word.data(), word.data() + word.size(), stat.startTicks);
      if (word.empty() || ec != std::errc() || last != word.data() + word.size()) return std::nullopt;
      return stat;
    }
    ++field;
    at = end;
  }
  return std::nullopt;
}

}  // namespace devkit
