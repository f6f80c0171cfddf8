// Network records, exchanged with netweaver, and the device network status with its uplinks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "types/appinstancetypes.h"
#include "types/domaintypes.h"
#include "types/types.h"

namespace types {

// Extra information about the device; the only record whose empty fields are left out.
struct AdditionalInfoDevice {
  std::string UnderlayIP;  // written even when empty
  std::string Hostname;
  std::string City;
  std::string Region;
  std::string Country;
  std::string Loc;
  std::string Org;

  // Pairs each JSON name with a pointer to its member. A new member needs an entry here as well,
  // and the choice between Field and FieldOmitEmpty decides whether its empty value is written.
  static constexpr auto JsonFields() {
    return std::tuple{Field("UnderlayIP", &AdditionalInfoDevice::UnderlayIP),
                      FieldOmitEmpty("Hostname", &AdditionalInfoDevice::Hostname),
                      FieldOmitEmpty("City", &AdditionalInfoDevice::City),
                      FieldOmitEmpty("Region", &AdditionalInfoDevice::Region),
                      FieldOmitEmpty("Country", &AdditionalInfoDevice::Country),
                      FieldOmitEmpty("Loc", &AdditionalInfoDevice::Loc),
                      FieldOmitEmpty("Org", &AdditionalInfoDevice::Org)};
  }
};

// One overlay network of an application, as configured. OverlayNetworkStatus derives from it, so a
// member added here, with its entry in JsonFields, becomes part of the status too.
struct OverlayNetworkConfig {
  uint32_t IID = 0;
  IpAddr EID;
  std::string LispSignature;
  // A List can be null as well as empty: GetUplinkFree tests one before it goes through it, and
  // code that reads these lists has to do the same.
  List<ACE> ACLs;
  List<NameToEid> NameToEidList;
  List<LispServerInfo> LispServers;
  // The type is written with its namespace because the member has the same name, which hides the
  // type inside this struct.
  std::optional<types::AdditionalInfoDevice> AdditionalInfoDevice;  // a reference: null when absent

  static constexpr auto JsonFields() {
    return std::tuple{Field("IID", &OverlayNetworkConfig::IID),
                      Field("EID", &OverlayNetworkConfig::EID),
                      Field("LispSignature", &OverlayNetworkConfig::LispSignature),
                      Field("ACLs", &OverlayNetworkConfig::ACLs),
                      Field("NameToEidList", &OverlayNetworkConfig::NameToEidList),
                      Field("LispServers", &OverlayNetworkConfig::LispServers),
                      Field("AdditionalInfoDevice", &OverlayNetworkConfig::AdditionalInfoDevice)};
  }
};

// Config record of netweaver, keyed by the instance UUID.
struct AppNetworkConfig : ConfigRecord {
  // Qualified for the same reason as AdditionalInfoDevice above: member and type share one name.
  // The UUID in it is what both Key and VerifyFilename work from.
  types::UUIDandVersion UUIDandVersion;
  std::string DisplayName;
  bool IsAppsteward = false;
  List<OverlayNetworkConfig> OverlayNetworkList;
  List<UnderlayNetworkConfig> UnderlayNetworkList;

  static constexpr auto JsonFields() {
    return std::tuple{Field("UUIDandVersion", &AppNetworkConfig::UUIDandVersion),
                      Field("DisplayName", &AppNetworkConfig::DisplayName),
                      Field("IsAppsteward", &AppNetworkConfig::IsAppsteward),
                      Field("OverlayNetworkList", &AppNetworkConfig::OverlayNetworkList),
                      Field("UnderlayNetworkList", &AppNetworkConfig::UnderlayNetworkList)};
  }
  std::string Key() const { return InstanceKey(UUIDandVersion.UUID); }
  // Checks the name against the UUID inside the record, the same one Key is made from, so a record
  // stored under another instance's name can be told apart.
  bool VerifyFilename(std::string_view filename) const override {
    return VerifyInstanceFilename(filename, UUIDandVersion.UUID);
  }
  TYPES_RECORD_METHODS(AppNetworkConfig)
};

// The configured values and the VifInfo part in one object. JsonFields names the two bases instead
// of repeating their members, and it hides the JsonFields inherited from OverlayNetworkConfig,
// which would cover the configured part alone.
struct OverlayNetworkStatus : OverlayNetworkConfig, VifInfo {
  static constexpr auto JsonFields() { return std::tuple{Inline<OverlayNetworkConfig>(), Inline<VifInfo>()}; }
};

// Built in the same way as OverlayNetworkStatus, from the underlay's config.
struct UnderlayNetworkStatus : UnderlayNetworkConfig, VifInfo {
  static constexpr auto JsonFields() { return std::tuple{Inline<UnderlayNetworkConfig>(), Inline<VifInfo>()}; }
};

// The status counterpart of AppNetworkConfig. It repeats the identity and name members rather than
// inheriting them, since it is a StatusRecord and not a ConfigRecord, and it is keyed by the same
// instance UUID, so the two records of one instance can be matched.
struct AppNetworkStatus : StatusRecord {
  types::UUIDandVersion UUIDandVersion;
  int64_t AppNum = 0;
  // Three separate flags, all false in a new record; the struct itself does not keep more than one
  // from being set.
  bool PendingAdd = false;
  bool PendingModify = false;
  bool PendingDelete = false;
  // Plain numbers of their own: nothing in this struct ties them to the lengths of the lists
  // below.
  int64_t UlNum = 0;
  int64_t OlNum = 0;
  std::string DisplayName;
  bool IsAppsteward = false;
  // The elements are the status types, so each network carries its VifInfo beside its configured
  // values.
  List<OverlayNetworkStatus> OverlayNetworkList;
  List<UnderlayNetworkStatus> UnderlayNetworkList;

  static constexpr auto JsonFields() {
    return std::tuple{Field("UUIDandVersion", &AppNetworkStatus::UUIDandVersion),
                      Field("AppNum", &AppNetworkStatus::AppNum),
                      Field("PendingAdd", &AppNetworkStatus::PendingAdd),
                      Field("PendingModify", &AppNetworkStatus::PendingModify),
                      Field("PendingDelete", &AppNetworkStatus::PendingDelete),
                      Field("UlNum", &AppNetworkStatus::UlNum),
                      Field("OlNum", &AppNetworkStatus::OlNum),
                      Field("DisplayName", &AppNetworkStatus::DisplayName),
                      Field("IsAppsteward", &AppNetworkStatus::IsAppsteward),
                      Field("OverlayNetworkList", &AppNetworkStatus::OverlayNetworkList),
                      Field("UnderlayNetworkList", &AppNetworkStatus::UnderlayNetworkList)};
  }
  std::string Key() const { return InstanceKey(UUIDandVersion.UUID); }
  bool VerifyFilename(std::string_view filename) const override {
    return VerifyInstanceFilename(filename, UUIDandVersion.UUID);
  }
  TYPES_PENDING_FROM_FIELDS
  TYPES_RECORD_METHODS(AppNetworkStatus)
};

struct NetworkUplink {
  std::string IfName;
  // GetUplinkFree counts and returns only uplinks with this set; the default keeps an uplink out
  // of the choice until it is marked free.
  bool Free = false;
  List<IpAddr> Addrs;

  static constexpr auto JsonFields() {
    return std::tuple{Field("IfName", &NetworkUplink::IfName), Field("Free", &NetworkUplink::Free),
                      Field("Addrs", &NetworkUplink::Addrs)};
  }
};

// Published by netweaver as global.json; it has no role and no file-name check.
struct DeviceNetworkStatus : Record {
  // The order matters to GetUplinkFree, which numbers the free uplinks from 0 in list order. With
  // eth0 free, eth1 not and eth2 free, pick 3 becomes 3 % 2 = 1 and gives eth2. A pick of -1 stays
  // -1, matches no uplink and ends in the "past end" error. A null list counts as having no free
  // uplink.
  List<NetworkUplink> UplinkStatus;

  static constexpr auto JsonFields() { return std::tuple{Field("UplinkStatus", &DeviceNetworkStatus::UplinkStatus)}; }
  TYPES_RECORD_METHODS(DeviceNetworkStatus)
};

// The name of free uplink number `pick` (modulo the count of free ones), or one of the errors
// "GetUplinkFree has no uplink" and "GetUplinkFree past end".
Result<std::string> GetUplinkFree(const List<NetworkUplink>& uplinks, int64_t pick);

}  // namespace types
