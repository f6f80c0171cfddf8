// The records appsteward derives from an instance config: its first status and the network
// config for netweaver. Shared by the store, the network client and the check that a config's
// derived records stay within what their readers accept.
#pragma once

#include <string>

#include "types/appinstancetypes.h"
#include "types/instancebounds.h"
#include "types/json.h"
#include "types/networktypes.h"

namespace appsteward {

// Room a status needs beyond what its config gives it: what the siblings' records add later (per
// image a file location and an error text, per overlay an EID, its signature and three PEM
// blocks of a P-256 identity) and the instance's own error text. Chosen so that a config with
// both lists at kMaxInstanceListEntries still has a megabyte for its own texts. The texts copied
// from the siblings are cut to the bounds in types/instancebounds.h, which fit this room.
inline constexpr size_t kStatusRoomPerImage = 1024;
inline constexpr size_t kStatusRoomPerOverlay = 2 * 1024;
inline constexpr size_t kStatusRoom = 64 * 1024;
// An entry's error and file location, each with its quotes, and what the rest of the entry can
// grow by (its states, flags and the time of its error).
static_assert(types::kMaxCopiedEntryError + 2 + types::kMaxCopiedFileLocation + 2 + 128 <= kStatusRoomPerImage);
// The instance's error, its time and the small fields that change, with a half to spare.
static_assert(2 * (types::kMaxInstanceError + 2 + 128) <= kStatusRoom);

template <class T>
size_t encodedSize(const T& value) {
  std::string out;
  types::json_detail::EncodeValue(out, value);
  return out.size();
}

// The parts of an overlay's identity that keymint copies from the config into its status as they
// are: what a status entry holds before keymint adds what it made (at most kStatusRoomPerOverlay).
types::EIDStatusDetails givenIdentityOf(const types::EIDOverlayConfig& overlay);

// A first status made from a config: one entry per image and per overlay.
types::AppInstanceStatus newStatusFrom(const types::AppInstanceConfig& config);

// The network config of an instance, from its config (what was asked) and its status (the EIDs).
types::AppNetworkConfig buildAppNetworkConfig(const types::AppInstanceConfig& aiConfig,
                                              const types::AppInstanceStatus& aiStatus);

}  // namespace appsteward
