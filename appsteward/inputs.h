// appsteward's inputs, one row each: the directory watched, when start-up first serves it, the
// marker's part in the restart chain, and the dispatch of its changes to its record types and
// handlers. Adding an input is a row here and its handlers.
#pragma once

#include <memory>
#include <vector>

#include "appsteward/agent.h"
#include "watch/serveloop.h"

namespace appsteward {

// When start-up first serves an input.
enum class Phase {
  kFirst,     // alone, until imgcheck reports that it restarted
  kSiblings,  // then, with every other sibling status directory
  kConfig,    // once every sibling directory has finished its first scan: the config directory's
              // deletion pass must see what the siblings still hold
};

struct Input {
  const char* dir;
  // For the config directory, the status directory it is served against; null for the others.
  const char* statusDir;
  Phase phase;
  // The handler of the directory's marker ("restart" in our config directory, "restarted" in a
  // sibling's status directory); null where the marker plays no part.
  void (*onMarker)(Agent& agent);
  // The dispatch of the input's changes to its record types and handlers.
  watch::ChangeHandler (*dispatcher)(Agent& agent, const Input& input);
};

// Every input, in the order their watchers start.
const std::vector<Input>& Inputs();

// One line source per input, in the order of Inputs(); made before the agent reads back what an
// earlier run wrote, so that no change made after that read-back is missed.
std::vector<std::unique_ptr<watch::LineSource>> WatchInputs();

// Serves the inputs by their phases for ever: imgcheck's status directory alone until imgcheck
// restarted, then every sibling's, then the config directory too; after the config directory's
// first scan, the records read back that no instance claims are released. Returns 1 only when
// the loop stops.
int ServeInputs(Agent& agent, const std::vector<std::unique_ptr<watch::LineSource>>& sources);

}  // namespace appsteward
