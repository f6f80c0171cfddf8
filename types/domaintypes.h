// Domain records, exchanged with vmrunner; keyed by the instance UUID.
#pragma once

#include <cstdint>
#include <string>

#include "types/appinstancetypes.h"
#include "types/types.h"

namespace types {

// Holds the request for a domain and the state reported back, each with its own list of disks.
// Both records derive their key and their file name check from the instance UUID alone, which is
// what lets a status be matched to its config. Each struct describes itself through JsonFields, a
// tuple pairing a JSON name with a member pointer, so a new member also needs an entry there.
// DomainConfig takes in the VmConfig fields through its base class.
struct DiskConfig {
  std::string ImageSha256;
  bool ReadOnly = false;
  bool Preserve = false;
  std::string Format;
  std::string Devtype;

  static constexpr auto JsonFields() {
    return std::tuple{Field("ImageSha256", &DiskConfig::ImageSha256), Field("ReadOnly", &DiskConfig::ReadOnly),
                      Field("Preserve", &DiskConfig::Preserve), Field("Format", &DiskConfig::Format),
                      Field("Devtype", &DiskConfig::Devtype)};
  }
};

struct VifInfo {
  std::string Bridge;
  std::string Vif;
  std::string Mac;

  static constexpr auto JsonFields() {
    return std::tuple{Field("Bridge", &VifInfo::Bridge), Field("Vif", &VifInfo::Vif), Field("Mac", &VifInfo::Mac)};
  }
};

// Config record of vmrunner (VmConfig inline).
struct DomainConfig : ConfigRecord, VmConfig {
  // The type is written with its namespace because the member of the same name hides it inside the
  // struct.
  types::UUIDandVersion UUIDandVersion;
  std::string DisplayName;
  bool Activate = false;
  int64_t AppNum = 0;
  List<DiskConfig> DiskConfigList;
  List<VifInfo> VifList;

  static constexpr auto JsonFields() {
    // The order is that of the tuple and not of the memory layout: VmConfig is a base class, yet
    // its fields come after AppNum.
    return std::tuple{Field("UUIDandVersion", &DomainConfig::UUIDandVersion),
                      Field("DisplayName", &DomainConfig::DisplayName),
                      Field("Activate", &DomainConfig::Activate),
                      Field("AppNum", &DomainConfig::AppNum),
                      Inline<VmConfig>(),
                      Field("DiskConfigList", &DomainConfig::DiskConfigList),
                      Field("VifList", &DomainConfig::VifList)};
  }
  // The version takes no part, so a record with a new version but the same UUID keeps its key.
  std::string Key() const { return InstanceKey(UUIDandVersion.UUID); }
  // Compares with the UUID held in this record, so the record has to be filled before the name is
  // checked.
  bool VerifyFilename(std::string_view filename) const override {
    return VerifyInstanceFilename(filename, UUIDandVersion.UUID);
  }
  TYPES_RECORD_METHODS(DomainConfig)
};

// Repeats the fields of DiskConfig and adds FileLocation, Vdev and ActiveFileLocation, which the
// request does not carry.
struct DiskStatus {
  std::string ImageSha256;
  bool ReadOnly = false;
  bool Preserve = false;
  std::string FileLocation;
  std::string Format;
  std::string Devtype;
  std::string Vdev;
  std::string ActiveFileLocation;

  static constexpr auto JsonFields() {
    return std::tuple{Field("ImageSha256", &DiskStatus::ImageSha256),
                      Field("ReadOnly", &DiskStatus::ReadOnly),
                      Field("Preserve", &DiskStatus::Preserve),
                      Field("FileLocation", &DiskStatus::FileLocation),
                      Field("Format", &DiskStatus::Format),
                      Field("Devtype", &DiskStatus::Devtype),
                      Field("Vdev", &DiskStatus::Vdev),
                      Field("ActiveFileLocation", &DiskStatus::ActiveFileLocation)};
  }
};

// The answer to DomainConfig. It has no VmConfig part and no VifList, so those can be read only
// from the config.
struct DomainStatus : StatusRecord {
  types::UUIDandVersion UUIDandVersion;
  std::string DisplayName;
  bool Activated = false;
  int64_t AppNum = 0;
  // Three independent flags, all false in a new status; the struct itself does not stop two from
  // being set together.
  bool PendingAdd = false;
  bool PendingModify = false;
  bool PendingDelete = false;
  std::string DomainName;
  int64_t DomainId = 0;
  List<DiskStatus> DiskStatusList;
  // Nothing here ties the text to LastErrTime, so code that sets or clears one has to take care of
  // the other.
  std::string LastErr;
  Time LastErrTime;

  static constexpr auto JsonFields() {
    return std::tuple{Field("UUIDandVersion", &DomainStatus::UUIDandVersion),
                      Field("DisplayName", &DomainStatus::DisplayName),
                      Field("Activated", &DomainStatus::Activated),
                      Field("AppNum", &DomainStatus::AppNum),
                      Field("PendingAdd", &DomainStatus::PendingAdd),
                      Field("PendingModify", &DomainStatus::PendingModify),
                      Field("PendingDelete", &DomainStatus::PendingDelete),
                      Field("DomainName", &DomainStatus::DomainName),
                      Field("DomainId", &DomainStatus::DomainId),
                      Field("DiskStatusList", &DomainStatus::DiskStatusList),
                      Field("LastErr", &DomainStatus::LastErr),
                      Field("LastErrTime", &DomainStatus::LastErrTime)};
  }
  // Calls the same InstanceKey as DomainConfig, so equal UUIDs give equal keys.
  std::string Key() const { return InstanceKey(UUIDandVersion.UUID); }
  bool VerifyFilename(std::string_view filename) const override {
    return VerifyInstanceFilename(filename, UUIDandVersion.UUID);
  }
  TYPES_PENDING_FROM_FIELDS
  TYPES_RECORD_METHODS(DomainStatus)
};

}  // namespace types
