// The rules by which appsteward refuses an instance config it cannot serve: a list over its
// bound, or a record derived from the config that would not fit the read bound of its readers.
#pragma once

#include <cstddef>
#include <string>

#include "types/appinstancetypes.h"
#include "types/instancebounds.h"

namespace appsteward {

// The bounds of an instance config's lists live with the records (types/instancebounds.h).
using types::kMaxInstanceListEntries;

// Room per overlay in the network config for the EID and its signature.
inline constexpr size_t kNetworkRoomPerOverlay = 1024;
// Room a sibling's config needs beyond the parts of the instance config it copies: its key,
// its directories and the instance's own fields.
inline constexpr size_t kSiblingRecordRoom = 64 * 1024;
// A refused config's status keeps a display name up to this length.
inline constexpr size_t kMaxRefusedDisplayName = 1024;

// Why the instance cannot be served, as the text that follows "config refused: " in its status;
// empty when it can be served. Building the derived records is the largest allocation a config
// costs; running out of memory there refuses this config and leaves the agent serving the others.
std::string RefusalOf(const types::AppInstanceConfig& config);

}  // namespace appsteward
