// Names and addresses of an instance's virtual interfaces.
#include "devkit/appnetwork.h"

#include <openssl/sha.h>

#include <fmt/format.h>

namespace devkit {

// Turns an instance's network config into the status that names its virtual interfaces.
// BuildAppNetworkStatus numbers underlays first, then overlays, with one running position, and
// MacFor hashes the UUID with that position. The same UUID and position therefore give the same
// address without anything being stored.
std::string MacFor(const types::Uuid& instance, int64_t position) {
  uint8_t input[24];
  std::copy(instance.bytes.begin(), instance.bytes.end(), input);
  // Appends the position lowest byte first: 258 becomes 2, 1, then six zeros.
  for (int i = 0; i < 8; ++i) input[16 + i] = static_cast<uint8_t>(static_cast<uint64_t>(position) >> (8 * i));
  uint8_t h[SHA256_DIGEST_LENGTH];
  SHA256(input, sizeof input, h);
  h[0] = static_cast<uint8_t>((h[0] & 0xfc) | 0x02);  // unicast, locally administered
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", h[0], h[1], h[2], h[3], h[4], h[5]);
}

types::AppNetworkStatus BuildAppNetworkStatus(const types::AppNetworkConfig& config, int64_t appNum) {
  types::AppNetworkStatus s;
  s.UUIDandVersion = config.UUIDandVersion;
  s.AppNum = appNum;
  s.DisplayName = config.DisplayName;
  s.IsAppsteward = config.IsAppsteward;
  int64_t position = 0;
  // Must be called once per interface, as it advances position. With appNum 3, one underlay and an
  // overlay of IID 7 become nw3.0 on bu0 and nw3.1 on bo7.
  auto vif = [&](std::string bridge) {
    types::VifInfo v;
    v.Bridge = std::move(bridge);
    v.Vif = fmt::format("nw{}.{}", appNum, position);
    v.Mac = MacFor(config.UUIDandVersion.UUID, position);
    ++position;
    return v;
  };
  s.UnderlayNetworkList.emplace();
  if (config.UnderlayNetworkList) {
    for (size_t j = 0; j < config.UnderlayNetworkList->size(); ++j) {
      types::UnderlayNetworkStatus u;
      static_cast<types::UnderlayNetworkConfig&>(u) = (*config.UnderlayNetworkList)[j];
      // Assigns only the VifInfo base, leaving the config fields copied above intact.
      static_cast<types::VifInfo&>(u) = vif(fmt::format("bu{}", j));
      s.UnderlayNetworkList->push_back(std::move(u));
    }
  }
  s.OverlayNetworkList.emplace();
  if (config.OverlayNetworkList) {
    for (const types::OverlayNetworkConfig& ol : *config.OverlayNetworkList) {
      types::OverlayNetworkStatus o;
      static_cast<types::OverlayNetworkConfig&>(o) = ol;
      static_cast<types::VifInfo&>(o) = vif(fmt::format("bo{}", ol.IID));
      s.OverlayNetworkList->push_back(std::move(o));
    }
  }
  s.UlNum = static_cast<int64_t>(s.UnderlayNetworkList->size());
  s.OlNum = static_cast<int64_t>(s.OverlayNetworkList->size());
  return s;
}

}  // namespace devkit
