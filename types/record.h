// The common bases of records: every record is a Record; a record that asks an agent for
// something is a ConfigRecord, and one that an agent answers with is a StatusRecord. Dispatch
// reads, decodes and checks a record through these bases; handlers get the record's own type.
#pragma once

#include <string>
#include <string_view>

#include "types/json.h"
#include "types/result.h"

namespace types {

class Record {
 public:
  Record() = default;
  Record(const Record&) = default;
  Record(Record&&) = default;
  Record& operator=(const Record&) = default;
  Record& operator=(Record&&) = default;
  virtual ~Record() = default;

  // The record's type name, as log lines print it.
  virtual std::string_view TypeName() const = 0;
  // Fills the record from JSON text; a failure leaves the record unusable.
  virtual Status DecodeJson(std::string_view json) = 0;
  virtual std::string EncodeJson() const = 0;
};

class ConfigRecord : public Record {
 public:
  // True when `filename` is the name the record's own key gives; logs the mismatch otherwise.
  virtual bool VerifyFilename(std::string_view filename) const = 0;
};

class StatusRecord : public Record {
 public:
  virtual bool CheckPendingAdd() const = 0;
  virtual bool CheckPendingDelete() const = 0;
  virtual bool CheckPendingModify() const = 0;
  virtual bool VerifyFilename(std::string_view filename) const = 0;
};

}  // namespace types

// Declares the Record operations of a described record type T.
#define TYPES_RECORD_METHODS(T)                                                                       \
  std::string_view TypeName() const override { return #T; }                                           \
  ::types::Status DecodeJson(std::string_view json) override { return ::types::Decode(json, *this); } \
  std::string EncodeJson() const override { return ::types::Encode(*this); }                          \
  bool operator==(const T& other) const { return ::types::DeepEqual(*this, other); }

// Pending queries answered from the record's own PendingAdd / PendingDelete / PendingModify.
#define TYPES_PENDING_FROM_FIELDS                                    \
  bool CheckPendingAdd() const override { return PendingAdd; }       \
  bool CheckPendingDelete() const override { return PendingDelete; } \
  bool CheckPendingModify() const override { return PendingModify; }
