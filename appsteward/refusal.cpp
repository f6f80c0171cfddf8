// The refusal rules of an instance config: the bounds of its lists, then the sizes of the records
// derived from it (its status, the network config, the largest config of a sibling).
#include "appsteward/refusal.h"

#include <algorithm>
#include <new>

#include "appsteward/derivedrecords.h"
#include "types/recordfile.h"

namespace appsteward {
namespace {

size_t sizeOf(const auto& list) { return list ? list->size() : 0; }

// The largest config a sibling gets for the instance, from the parts of the config it copies:
// the fetcher and imgcheck configs copy fields of one image and add the safe name made of its
// URL and digest, an EIDConfig copies the identity part of one overlay, the domain config the
// guest's resources and every image.
size_t largestSiblingRecord(const types::AppInstanceConfig& config) {
  const size_t name = encodedSize(config.DisplayName);
  size_t images = 0;
  size_t largest = 0;
  if (config.StorageConfigList) {
    for (const types::StorageConfig& sc : *config.StorageConfigList) {
      const size_t one = encodedSize(sc);
      images += one;
      largest = std::max(largest, one + encodedSize(sc.DownloadURL) + encodedSize(sc.ImageSha256));
    }
  }
  if (config.OverlayNetworkList) {
    for (const types::EIDOverlayConfig& ol : *config.OverlayNetworkList) {
      largest = std::max(largest, encodedSize(static_cast<const types::EIDConfigDetails&>(ol)) + name);
    }
  }
  largest = std::max(largest, encodedSize(config.FixedResources) + images + name);
  return largest + kSiblingRecordRoom;
}

// A record derived from the config (its status, the network config for netweaver, a sibling's
// config) that would not fit the read bound of its readers; empty when all fit.
std::string derivedRecordsRefusal(const types::AppInstanceConfig& config) {
  types::AppInstanceStatus status = newStatusFrom(config);
  // The identity an overlay gives is copied back into the status by keymint and then by us.
  for (size_t k = 0; k < sizeOf(status.EIDList); ++k) {
    *(*status.EIDList)[k] = givenIdentityOf((*config.OverlayNetworkList)[k]);
  }
  const size_t statusSize = status.EncodeJson().size() + kStatusRoom +
                            kStatusRoomPerImage * sizeOf(config.StorageConfigList) +
                            kStatusRoomPerOverlay * sizeOf(config.OverlayNetworkList);
  if (statusSize > types::kMaxRecordFileSize) {
    return fmt::format("its status would take {} bytes, more than the limit of {}", statusSize,
                       types::kMaxRecordFileSize);
  }
  const size_t networkSize = buildAppNetworkConfig(config, status).EncodeJson().size() +
                             kNetworkRoomPerOverlay * sizeOf(config.OverlayNetworkList);
  if (networkSize > types::kMaxRecordFileSize) {
    return fmt::format("its network config would take {} bytes, more than the limit of {}", networkSize,
                       types::kMaxRecordFileSize);
  }
  if (const size_t sibling = largestSiblingRecord(config); sibling > types::kMaxRecordFileSize) {
    return fmt::format("a config for a sibling agent would take {} bytes, more than the limit of {}", sibling,
                       types::kMaxRecordFileSize);
  }
  return {};
}

}  // namespace

std::string RefusalOf(const types::AppInstanceConfig& config) {
  if (types::Status bounds = types::CheckInstanceConfigBounds(config); !bounds) return bounds.error().text;
  try {
    return derivedRecordsRefusal(config);
  } catch (const std::bad_alloc&) {
    return "not enough memory to build its records";
  }
}

}  // namespace appsteward
