// The images that a sibling reports, counted by the state of the SwState scale, as one gauge
// family with a sample for every state (0 where no image is in it), so that the set of series
// stays fixed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "types/metrics.h"
#include "types/types.h"

namespace appsteward {

// The states as the metrics name them, by value.
inline constexpr std::array<const char*, types::SwStateMax> kSwStateNames = {"initial",    "failed",   "downloading",
                                                                             "downloaded", "verified", "installed"};

class ImagesByState {
 public:
  // A state outside the scale (a sibling's bad record) is left out.
  void Count(types::SwState state) {
    if (state < types::SwStateMax) ++counts_[state];
  }
  void Render(types::metrics::Exposition& out, std::string_view name, std::string_view help) const {
    out.Family(name, "gauge", help);
    for (size_t state = 0; state < counts_.size(); ++state)
      out.Sample(name, {{"state", kSwStateNames[state]}}, counts_[state]);
  }

 private:
  std::array<int64_t, types::SwStateMax> counts_{};
};

}  // namespace appsteward
