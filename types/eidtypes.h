// Identity records: the EID request (EIDConfig) and its result (EIDStatus) exchanged with
// keymint, and their detail records, which the application-instance records carry too.
#pragma once

#include <cstdint>
#include <string>

#include "types/types.h"

namespace types {

// How the EID is to be obtained.
struct EIDAllocation {
  bool Allocate = false;
  bool ExportPrivate = false;
  // Null and empty are different values here, so test for presence before reading the size.
  Bytes AllocationPrefix;
  // A number of its own: the struct does not tie it to the byte count of AllocationPrefix.
  int64_t AllocationPrefixLen = 0;

  static constexpr auto JsonFields() {
    return std::tuple{Field("Allocate", &EIDAllocation::Allocate),
                      Field("ExportPrivate", &EIDAllocation::ExportPrivate),
                      Field("AllocationPrefix", &EIDAllocation::AllocationPrefix),
                      Field("AllocationPrefixLen", &EIDAllocation::AllocationPrefixLen)};
  }
};

// What is asked for (EIDAllocation inline).
struct EIDConfigDetails : EIDAllocation {
  // Part of the record's key through EidKey, so changing it makes a different record and not an
  // update.
  uint32_t IID = 0;
  IpAddr EID;
  std::string LispSignature;
  Bytes PemCert;
  Bytes PemPrivateKey;

  static constexpr auto JsonFields() {
    // The allocation fields stand between IID and EID, although as a base class they come first in
    // memory.
    return std::tuple{
        Field("IID", &EIDConfigDetails::IID),         Inline<EIDAllocation>(),
        Field("EID", &EIDConfigDetails::EID),         Field("LispSignature", &EIDConfigDetails::LispSignature),
        Field("PemCert", &EIDConfigDetails::PemCert), Field("PemPrivateKey", &EIDConfigDetails::PemPrivateKey)};
  }
};

// What was obtained (EIDAllocation inline).
struct EIDStatusDetails : EIDAllocation {
  // Declared in both detail structs and not in the shared EIDAllocation, so code that holds only
  // the base cannot build the key.
  uint32_t IID = 0;
  // The flags sit in the details and not in EIDStatus, so they travel along wherever the details
  // are embedded.
  bool PendingAdd = false;
  bool PendingModify = false;
  bool PendingDelete = false;
  IpAddr EID;
  std::string LispSignature;
  Bytes PemCert;
  // Has no counterpart in the request: EIDConfigDetails carries only the certificate and the
  // private key.
  Bytes PemPublicKey;
  Bytes PemPrivateKey;
  Time CreateTime;

  static constexpr auto JsonFields() {
    return std::tuple{Field("IID", &EIDStatusDetails::IID),
                      Inline<EIDAllocation>(),
                      Field("PendingAdd", &EIDStatusDetails::PendingAdd),
                      Field("PendingModify", &EIDStatusDetails::PendingModify),
                      Field("PendingDelete", &EIDStatusDetails::PendingDelete),
                      Field("EID", &EIDStatusDetails::EID),
                      Field("LispSignature", &EIDStatusDetails::LispSignature),
                      Field("PemCert", &EIDStatusDetails::PemCert),
                      Field("PemPublicKey", &EIDStatusDetails::PemPublicKey),
                      Field("PemPrivateKey", &EIDStatusDetails::PemPrivateKey),
                      Field("CreateTime", &EIDStatusDetails::CreateTime)};
  }
};

// Config record of keymint, keyed "<uuid>:<IID>".
struct EIDConfig : ConfigRecord, EIDConfigDetails {
  // Qualified because the member hides the type's name within the struct.
  types::UUIDandVersion UUIDandVersion;
  std::string DisplayName;

  static constexpr auto JsonFields() {
    // The inlining goes two levels deep: the details bring IID, then the fields of EIDAllocation,
    // then EID and the rest, all after DisplayName.
    return std::tuple{Field("UUIDandVersion", &EIDConfig::UUIDandVersion),
                      Field("DisplayName", &EIDConfig::DisplayName), Inline<EIDConfigDetails>()};
  }
  // One instance can own several records: the same UUID with IID 7 and with IID 8 gives two keys.
  // The version is left out, so a new version keeps the key.
  std::string Key() const { return EidKey(UUIDandVersion.UUID, IID); }
  // Needs both the UUID and the IID of this record, so it is meaningful only after the record has
  // been filled.
  bool VerifyFilename(std::string_view filename) const override {
    return VerifyEidFilename(filename, UUIDandVersion.UUID, IID);
  }
  TYPES_RECORD_METHODS(EIDConfig)
};

// Status record of keymint, same key and file name as its config.
struct EIDStatus : StatusRecord, EIDStatusDetails {
  types::UUIDandVersion UUIDandVersion;
  std::string DisplayName;

  static constexpr auto JsonFields() {
    return std::tuple{Field("UUIDandVersion", &EIDStatus::UUIDandVersion),
                      Field("DisplayName", &EIDStatus::DisplayName), Inline<EIDStatusDetails>()};
  }
  // IID comes from EIDStatusDetails here and from EIDConfigDetails in the config; a status must
  // carry over both UUID and IID to be found under its config's key.
  std::string Key() const { return EidKey(UUIDandVersion.UUID, IID); }
  bool VerifyFilename(std::string_view filename) const override {
    return VerifyEidFilename(filename, UUIDandVersion.UUID, IID);
  }
  TYPES_PENDING_FROM_FIELDS
  TYPES_RECORD_METHODS(EIDStatus)
};

}  // namespace types
