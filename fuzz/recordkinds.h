// The record types of types/, chosen by an input byte: all thirteen for decoding, and the six
// config/status pairs that a config directory and its status directory hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "types/appinstancetypes.h"
#include "types/domaintypes.h"
#include "types/eidtypes.h"
#include "types/imagetypes.h"
#include "types/networktypes.h"

namespace fuzz {

using AllRecordTypes =
    std::tuple<types::AppInstanceConfig, types::AppInstanceStatus, types::DomainConfig, types::DomainStatus,
               types::FetcherConfig, types::FetcherStatus, types::VerifyImageConfig, types::VerifyImageStatus,
               types::EIDConfig, types::EIDStatus, types::AppNetworkConfig, types::AppNetworkStatus,
               types::DeviceNetworkStatus>;
inline constexpr size_t kRecordTypeCount = std::tuple_size_v<AllRecordTypes>;

template <class Config, class Status>
struct Pair {
  using ConfigType = Config;
  using StatusType = Status;
};
using ConfigStatusPairs =
    std::tuple<Pair<types::AppInstanceConfig, types::AppInstanceStatus>, Pair<types::DomainConfig, types::DomainStatus>,
               Pair<types::FetcherConfig, types::FetcherStatus>,
               Pair<types::VerifyImageConfig, types::VerifyImageStatus>, Pair<types::EIDConfig, types::EIDStatus>,
               Pair<types::AppNetworkConfig, types::AppNetworkStatus>>;
inline constexpr size_t kPairCount = std::tuple_size_v<ConfigStatusPairs>;

// Calls `f.template operator()<T>()` for element `selector % size` of the tuple type `List`.
template <class List, class F>
void WithTypeAt(uint8_t selector, F&& f) {
  size_t wanted = selector % std::tuple_size_v<List>;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((I == wanted ? (f.template operator()<std::tuple_element_t<I, List>>(), 0) : 0), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<List>>{});
}

}  // namespace fuzz
