// A client map that comes into being at its first use, announcing itself with a plain line.
// Before that use it is simply empty, so lookups find nothing and print nothing.
#pragma once

#include <string_view>

#include "types/log.h"

namespace appsteward {

template <class Map>
class LazyMap {
 public:
  // The map for a use that makes it: prints `createLine` the first time.
  Map& Use(std::string_view createLine) {
    if (!made_) {
      types::log::Plain(createLine);
      made_ = true;
    }
    return map_;
  }
  // The map for a lookup, which never makes it.
  const Map& Peek() const { return map_; }
  Map& PeekMutable() { return map_; }

 private:
  bool made_ = false;
  Map map_;
};

}  // namespace appsteward
