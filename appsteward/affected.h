// What a client's status handler changed, handed back to the loop's handler: the client updates
// its own maps only, and the loop's handler evaluates again the instances concerned. So calls run
// one way (loop, store, instance machine, clients) and no client reaches back into the store.
#pragma once

#include <string>
#include <vector>

namespace appsteward {

struct Affected {
  enum class Scope {
    kNothing,   // the client's maps are as they were, or no instance depends on what changed
    kInstance,  // one instance, by its key
    kImage,     // every instance with a storage entry for the image, by its safe name
  };
  Scope scope = Scope::kNothing;
  std::string key;
  // The change was a sibling's status going: the instances concerned whose config has gone take
  // a step of their removal; the others are evaluated again.
  bool statusGone = false;
  // Image digests held for a domain that ran without an instance, given back now that it is gone.
  std::vector<std::string> heldImagesGone;
  // The handler's closing log line, written after the instances are evaluated so that the log
  // reads in the order things happen. Empty when the handler skipped the change before its end.
  std::string closingLine;

  static Affected Nothing(std::string closingLine) { return {Scope::kNothing, {}, false, {}, std::move(closingLine)}; }
  static Affected Instance(std::string key, bool statusGone, std::string closingLine) {
    return {Scope::kInstance, std::move(key), statusGone, {}, std::move(closingLine)};
  }
  static Affected Image(std::string safename, bool statusGone, std::string closingLine) {
    return {Scope::kImage, std::move(safename), statusGone, {}, std::move(closingLine)};
  }
};

}  // namespace appsteward
