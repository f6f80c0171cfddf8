// The counts by directory: a map that only the directories an agent watches enter, so its size
// is bounded by the agent's inputs. A lock, because a test may serve loops on several threads.
#include "watch/inputcounts.h"

#include <map>
#include <mutex>
#include <string>

namespace watch {
namespace {

std::mutex mutex;

std::map<std::string, InputCounts, std::less<>>& counts() {
  static auto* byDir = new std::map<std::string, InputCounts, std::less<>>;  // never destroyed: no exit order
  return *byDir;
}

InputCounts& entry(std::string_view dir) {
  auto& byDir = counts();
  auto it = byDir.find(dir);
  if (it == byDir.end()) it = byDir.emplace(std::string(dir), InputCounts{}).first;
  return it->second;
}

}  // namespace

void CountRefusal(std::string_view dir, Refusal reason) {
  std::lock_guard lock(mutex);
  ++entry(dir).refused[static_cast<size_t>(reason)];
}

void CountOverflow(std::string_view dir, bool rescanned) {
  std::lock_guard lock(mutex);
  InputCounts& e = entry(dir);
  ++e.overflows;
  if (rescanned) ++e.rescans;
}

InputCounts CountsOf(std::string_view dir) {
  std::lock_guard lock(mutex);
  auto it = counts().find(dir);
  return it == counts().end() ? InputCounts{} : it->second;
}

}  // namespace watch
