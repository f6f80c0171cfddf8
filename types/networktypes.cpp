// The choice of a free uplink.
#include "types/networktypes.h"

namespace types {

Result<std::string> GetUplinkFree(const List<NetworkUplink>& uplinks, int64_t pick) {
  int64_t freeCount = 0;
  if (uplinks) {
    for (const auto& u : *uplinks) freeCount += u.Free ? 1 : 0;
  }
  if (freeCount == 0) return Error{"GetUplinkFree has no uplink"};
  pick %= freeCount;  // truncating: the remainder takes the sign of the pick number
  for (const auto& u : *uplinks) {
    if (!u.Free) continue;
    if (pick == 0) return u.IfName;
    --pick;
  }
  return Error{"GetUplinkFree past end"};
}

}  // namespace types
