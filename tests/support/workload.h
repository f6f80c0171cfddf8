// Instance configs for drivers that run many instances through appsteward (benchmarks, churn):
// numbered UUIDs and the one-image, one-overlay, one-underlay instance they all use.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "types/appinstancetypes.h"
#include "types/uuid.h"

namespace appsteward::testing {

// The UUID of instance number `i`: distinct for every i below 2^32.
inline std::string WorkloadUuid(size_t i) {
  char buf[64];
  const uint64_t n = i;  // 64-bit arithmetic whatever the width of size_t
  std::snprintf(buf, sizeof buf, "%08" PRIx64 "-0000-4000-8000-%012" PRIx64, n % 0x100000000, n % 0x1000000000000);
  return buf;
}

// Instance `i`, version 1, to be run: the image at `url` (its digest numbered by `image`), one
// overlay with an EID to allocate, one underlay.
inline types::AppInstanceConfig OneImageInstance(size_t i, const std::string& displayName, const std::string& url,
                                                 size_t image) {
  types::AppInstanceConfig c;
  c.UUIDandVersion.UUID = *types::ParseUuid(WorkloadUuid(i));
  c.UUIDandVersion.Version = "1";
  c.DisplayName = displayName;
  c.FixedResources.Memory = 1024;
  c.FixedResources.VCpus = 1;
  c.Activate = true;
  types::StorageConfig sc;
  sc.DownloadURL = url;
  char sha[65];
  std::snprintf(sha, sizeof sha, "%064zx", image + 1);
  sc.ImageSha256 = sha;
  sc.Format = "qcow2";
  c.StorageConfigList = std::vector<types::StorageConfig>{sc};
  types::EIDOverlayConfig ol;
  ol.IID = 1;
  ol.Allocate = true;
  c.OverlayNetworkList = std::vector<types::EIDOverlayConfig>{ol};
  c.UnderlayNetworkList = std::vector<types::UnderlayNetworkConfig>{{}};
  return c;
}

}  // namespace appsteward::testing
