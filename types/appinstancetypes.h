// Application instance records: AppInstanceConfig (from the configuration agent) and
// AppInstanceStatus (published by appsteward), with the records they are made of.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "types/eidtypes.h"
#include "types/types.h"

namespace types {

// One condition of an access rule. Type and Value are both kept as the text they came in: nothing
// is parsed or checked at this level, so a malformed value is still held here as it stands.
struct ACEMatch {
  std::string Type;
  std::string Value;

  // The quoted name is the JSON key and the member pointer says where its value lives. The two are
  // independent: renaming the member leaves the stored form alone, while changing the string
  // changes what peers read. A new member stays out of the JSON form until it is listed here.
  static constexpr auto JsonFields() {
    return std::tuple{Field("Type", &ACEMatch::Type), Field("Value", &ACEMatch::Value)};
  }
};

// What a rule does to matching traffic. Drop and Limit are independent flags and the type does not
// exclude both being set. Because Limit is separate from the numbers, a LimitRate of 0 with Limit
// set can be told from no limit at all.
struct ACEAction {
  bool Drop = false;
  bool Limit = false;
  int64_t LimitRate = 0;
  std::string LimitUnit;
  int64_t LimitBurst = 0;

  static constexpr auto JsonFields() {
    return std::tuple{Field("Drop", &ACEAction::Drop), Field("Limit", &ACEAction::Limit),
                      Field("LimitRate", &ACEAction::LimitRate), Field("LimitUnit", &ACEAction::LimitUnit),
                      Field("LimitBurst", &ACEAction::LimitBurst)};
  }
};

// One access rule.
struct ACE {
  // A List can be absent as well as empty, so test it before dereferencing, as DeepCopy does with
  // the lists of a status.
  List<ACEMatch> Matches;
  List<ACEAction> Actions;

  static constexpr auto JsonFields() {
    return std::tuple{Field("Matches", &ACE::Matches), Field("Actions", &ACE::Actions)};
  }
};

// One host name can stand for several addresses, and the list may also be absent.
struct NameToEid {
  std::string HostName;
  List<IpAddr> EIDs;

  static constexpr auto JsonFields() {
    return std::tuple{Field("HostName", &NameToEid::HostName), Field("EIDs", &NameToEid::EIDs)};
  }
};

struct LispServerInfo {
  std::string NameOrIp;
  std::string Credential;  // a secret: never logged

  // Credential is part of the JSON form, so the serialized text of any record holding this entry
  // must be kept out of logs too.
  static constexpr auto JsonFields() {
    return std::tuple{Field("NameOrIp", &LispServerInfo::NameOrIp), Field("Credential", &LispServerInfo::Credential)};
  }
};

// The guest's resources (FixedResources of an instance; inline in DomainConfig).
struct VmConfig {
  std::string Kernel;
  std::string Ramdisk;
  int64_t Memory = 0;
  int64_t MaxMem = 0;
  int64_t VCpus = 0;
  int64_t MaxCpus = 0;
  std::string RootDev;
  std::string ExtraArgs;
  std::string BootLoader;
  std::string CPUs;
  std::string DeviceTree;
  List<std::string> DtDev;
  List<int64_t> IRQs;
  List<std::string> IOMem;

  // In AppInstanceConfig these keys sit in an object of their own under "FixedResources", but in
  // DomainConfig they are inline among its own keys. A key added here therefore must not repeat
  // one that DomainConfig already has.
  static constexpr auto JsonFields() {
    return std::tuple{Field("Kernel", &VmConfig::Kernel),
                      Field("Ramdisk", &VmConfig::Ramdisk),
                      Field("Memory", &VmConfig::Memory),
                      Field("MaxMem", &VmConfig::MaxMem),
                      Field("VCpus", &VmConfig::VCpus),
                      Field("MaxCpus", &VmConfig::MaxCpus),
                      Field("RootDev", &VmConfig::RootDev),
                      Field("ExtraArgs", &VmConfig::ExtraArgs),
                      Field("BootLoader", &VmConfig::BootLoader),
                      Field("CPUs", &VmConfig::CPUs),
                      Field("DeviceTree", &VmConfig::DeviceTree),
                      Field("DtDev", &VmConfig::DtDev),
                      Field("IRQs", &VmConfig::IRQs),
                      Field("IOMem", &VmConfig::IOMem)};
  }
};

struct StorageConfig {
  std::string DownloadURL;
  uint64_t MaxSize = 0;
  std::string TransportMethod;
  List<std::string> CertificateChain;
  // Bytes can be absent, like a List: BytesText tests it first and gives an empty string for an
  // absent value.
  Bytes ImageSignature;
  std::string SignatureKey;
  std::string ApiKey;    // a secret: never logged
  std::string Password;  // a secret: never logged
  std::string Dpath;
  std::string ImageSha256;
  bool ReadOnly = false;
  bool Preserve = false;
  std::string Format;
  std::string Devtype;
  std::string Target;

  // ApiKey and Password are written out with the rest, so the logging rule on those two members
  // covers the JSON text as well.
  static constexpr auto JsonFields() {
    return std::tuple{Field("DownloadURL", &StorageConfig::DownloadURL),
                      Field("MaxSize", &StorageConfig::MaxSize),
                      Field("TransportMethod", &StorageConfig::TransportMethod),
                      Field("CertificateChain", &StorageConfig::CertificateChain),
                      Field("ImageSignature", &StorageConfig::ImageSignature),
                      Field("SignatureKey", &StorageConfig::SignatureKey),
                      Field("ApiKey", &StorageConfig::ApiKey),
                      Field("Password", &StorageConfig::Password),
                      Field("Dpath", &StorageConfig::Dpath),
                      Field("ImageSha256", &StorageConfig::ImageSha256),
                      Field("ReadOnly", &StorageConfig::ReadOnly),
                      Field("Preserve", &StorageConfig::Preserve),
                      Field("Format", &StorageConfig::Format),
                      Field("Devtype", &StorageConfig::Devtype),
                      Field("Target", &StorageConfig::Target)};
  }
};

// Progress of one storage item. It repeats DownloadURL, ImageSha256 and Target from StorageConfig
// but has no ApiKey or Password, which keeps those secrets out of the published status.
struct StorageStatus {
  std::string DownloadURL;
  std::string ImageSha256;
  std::string Target;
  // A default-constructed entry starts here; it is also what DeepCopy puts in place of a null list
  // entry.
  SwState State = SwStateInitial;
  bool HasFetcherRef = false;
  bool HasImgcheckRef = false;
  std::string ActiveFileLocation;
  // Kept per item, beside the Error and ErrorTime of the whole instance, so that a failure can be
  // tied to the item it belongs to.
  std::string Error;
  Time ErrorTime;

  static constexpr auto JsonFields() {
    return std::tuple{Field("DownloadURL", &StorageStatus::DownloadURL),
                      Field("ImageSha256", &StorageStatus::ImageSha256),
                      Field("Target", &StorageStatus::Target),
                      Field("State", &StorageStatus::State),
                      Field("HasFetcherRef", &StorageStatus::HasFetcherRef),
                      Field("HasImgcheckRef", &StorageStatus::HasImgcheckRef),
                      Field("ActiveFileLocation", &StorageStatus::ActiveFileLocation),
                      Field("Error", &StorageStatus::Error),
                      Field("ErrorTime", &StorageStatus::ErrorTime)};
  }
};

// One overlay network of an instance (EIDConfigDetails inline).
struct EIDOverlayConfig : EIDConfigDetails {
  List<ACE> ACLs;
  List<NameToEid> NameToEidList;
  List<LispServerInfo> LispServers;

  // This JsonFields hides the one of the base, so Inline is what brings the base's fields in;
  // without it they would be missing from the JSON form.
  static constexpr auto JsonFields() {
    return std::tuple{Inline<EIDConfigDetails>(), Field("ACLs", &EIDOverlayConfig::ACLs),
                      Field("NameToEidList", &EIDOverlayConfig::NameToEidList),
                      Field("LispServers", &EIDOverlayConfig::LispServers)};
  }
};

struct UnderlayNetworkConfig {
  List<ACE> ACLs;

  // With a single element, std::tuple{x} makes a one-element tuple only while x is not itself a
  // tuple or a pair; Field's result must stay neither.
  static constexpr auto JsonFields() { return std::tuple{Field("ACLs", &UnderlayNetworkConfig::ACLs)}; }
};

// Config record of appsteward, keyed by the instance UUID.
struct AppInstanceConfig : ConfigRecord {
  // The type is qualified because the member has the same name and hides it inside the struct.
  types::UUIDandVersion UUIDandVersion;
  std::string DisplayName;
  std::string ConfigSha256;
  std::string ConfigSignature;
  VmConfig FixedResources;
  // Entries are held by value here, so a plain copy of a config is independent of the original,
  // unlike a copy of AppInstanceStatus.
  List<StorageConfig> StorageConfigList;
  bool Activate = false;
  List<EIDOverlayConfig> OverlayNetworkList;
  List<UnderlayNetworkConfig> UnderlayNetworkList;

  static constexpr auto JsonFields() {
    return std::tuple{Field("UUIDandVersion", &AppInstanceConfig::UUIDandVersion),
                      Field("DisplayName", &AppInstanceConfig::DisplayName),
                      Field("ConfigSha256", &AppInstanceConfig::ConfigSha256),
                      Field("ConfigSignature", &AppInstanceConfig::ConfigSignature),
                      Field("FixedResources", &AppInstanceConfig::FixedResources),
                      Field("StorageConfigList", &AppInstanceConfig::StorageConfigList),
                      Field("Activate", &AppInstanceConfig::Activate),
                      Field("OverlayNetworkList", &AppInstanceConfig::OverlayNetworkList),
                      Field("UnderlayNetworkList", &AppInstanceConfig::UnderlayNetworkList)};
  }
  // Only the UUID enters the key, not the version: two versions of one instance have the same key.
  std::string Key() const { return InstanceKey(UUIDandVersion.UUID); }
  // Checks against the same UUID that Key uses. The two must keep using the same field, or a
  // record stored under its own key could fail this check.
  bool VerifyFilename(std::string_view filename) const override {
    return VerifyInstanceFilename(filename, UUIDandVersion.UUID);
  }
  TYPES_RECORD_METHODS(AppInstanceConfig)
};

// Status record of appsteward. Its list entries are shared: a plain copy of the record shares
// the StorageStatus and EIDStatusDetails entries with the original (use DeepCopy for a copy
// that shares nothing). This is what lets a working copy change entries in the stored record.
struct AppInstanceStatus : StatusRecord {
  types::UUIDandVersion UUIDandVersion;
  std::string DisplayName;
  bool Activated = false;
  // Copying the record copies the pointers. If a copy sets State on entry 0, the original sees it;
  // if the copy appends an entry or replaces a pointer, the original does not.
  List<std::shared_ptr<StorageStatus>> StorageStatusList;
  // Shared in the same way. DeepCopy names each shared list explicitly, so another list of
  // pointers added to this record needs its own loop there.
  List<std::shared_ptr<EIDStatusDetails>> EIDList;
  // Held by value, unlike the entries: a change to this State, Error or ErrorTime in a working
  // copy reaches the stored record only when the copy is written back.
  SwState State = SwStateInitial;
  std::string Error;
  Time ErrorTime;

  static constexpr auto JsonFields() {
    return std::tuple{Field("UUIDandVersion", &AppInstanceStatus::UUIDandVersion),
                      Field("DisplayName", &AppInstanceStatus::DisplayName),
                      Field("Activated", &AppInstanceStatus::Activated),
                      Field("StorageStatusList", &AppInstanceStatus::StorageStatusList),
                      Field("EIDList", &AppInstanceStatus::EIDList),
                      Field("State", &AppInstanceStatus::State),
                      Field("Error", &AppInstanceStatus::Error),
                      Field("ErrorTime", &AppInstanceStatus::ErrorTime)};
  }
  // Built just as in AppInstanceConfig, so the config and the status of one instance have equal
  // keys and either can be looked up from the other.
  std::string Key() const { return InstanceKey(UUIDandVersion.UUID); }
  bool VerifyFilename(std::string_view filename) const override {
    return VerifyInstanceFilename(filename, UUIDandVersion.UUID);
  }
  // An AppInstanceStatus has no pending flags.
  bool CheckPendingAdd() const override { return false; }
  // A constant answer that looks at neither State nor Error: an instance still in progress also
  // reports nothing pending, so follow State for progress.
  bool CheckPendingDelete() const override { return false; }
  bool CheckPendingModify() const override { return false; }
  TYPES_RECORD_METHODS(AppInstanceStatus)
};

// A copy of the status whose list entries are its own.
AppInstanceStatus DeepCopy(const AppInstanceStatus& status);

}  // namespace types
