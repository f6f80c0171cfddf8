// Image fetch and check records, exchanged with fetcher and imgcheck; keyed by Safename.
#pragma once

#include <cstdint>
#include <string>

#include "types/types.h"

namespace types {

// Carries an image through two stages, fetching and checking, each with a config that asks and a
// status that answers. Safename is the key and the basis of the file name check in all four
// records, so it links a request to its result and one stage to the next. The statuses add pending
// flags, a state and the last error to what they repeat from their configs. JsonFields lists the
// members with their JSON names, and a member missing there is missing from that description.
struct FetcherConfig : ConfigRecord {
  std::string Safename;
  std::string DownloadURL;
  std::string IfName;
  std::string TransportMethod;
  std::string Dpath;
  std::string ApiKey;    // a secret: never logged
  std::string Password;  // a secret: never logged
  uint64_t MaxSize = 0;
  std::string ImageSha256;
  std::string DownloadObjDir;
  std::string VerifiedObjDir;
  // Unsigned, so lowering it at 0 would wrap to the largest 64-bit value; test for zero first.
  uint64_t RefCount = 0;

  static constexpr auto JsonFields() {
    // ApiKey and Password are in this tuple, so a text built from it holds both secrets and must
    // be kept out of logs as a whole.
    return std::tuple{Field("Safename", &FetcherConfig::Safename),
                      Field("DownloadURL", &FetcherConfig::DownloadURL),
                      Field("IfName", &FetcherConfig::IfName),
                      Field("TransportMethod", &FetcherConfig::TransportMethod),
                      Field("Dpath", &FetcherConfig::Dpath),
                      Field("ApiKey", &FetcherConfig::ApiKey),
                      Field("Password", &FetcherConfig::Password),
                      Field("MaxSize", &FetcherConfig::MaxSize),
                      Field("ImageSha256", &FetcherConfig::ImageSha256),
                      Field("DownloadObjDir", &FetcherConfig::DownloadObjDir),
                      Field("VerifiedObjDir", &FetcherConfig::VerifiedObjDir),
                      Field("RefCount", &FetcherConfig::RefCount)};
  }
  // Returns a reference into the record: it follows later changes of Safename and ends with the
  // record, so copy it to keep it longer. The domain and EID records return a new string instead.
  const std::string& Key() const { return Safename; }
  // Compares with this record's Safename, which has to be filled first.
  bool VerifyFilename(std::string_view filename) const override { return VerifyImageFilename(filename, Safename); }
  TYPES_RECORD_METHODS(FetcherConfig)
};

// Repeats the name, source, interface, hash, directories and reference count of the config, but
// not TransportMethod, Dpath, MaxSize, ApiKey or Password. The two secrets thus stay out of the
// fields reported back.
struct FetcherStatus : StatusRecord {
  std::string Safename;
  bool PendingAdd = false;
  bool PendingModify = false;
  bool PendingDelete = false;
  uint64_t RefCount = 0;
  std::string DownloadURL;
  std::string IfName;
  std::string ImageSha256;
  std::string DownloadObjDir;
  std::string VerifiedObjDir;
  // Given an explicit start, so a status that nobody has advanced reads as initial and not as an
  // indeterminate value.
  SwState State = SwStateInitial;
  // Kept apart from Size; the struct does not compare the two or derive one from the other.
  uint64_t ReservedSpace = 0;
  uint64_t Size = 0;
  Time ModTime;
  std::string LastErr;
  Time LastErrTime;
  // Independent of LastErr: clearing the error text does not reset the count.
  int64_t RetryCount = 0;

  static constexpr auto JsonFields() {
    return std::tuple{Field("Safename", &FetcherStatus::Safename),
                      Field("PendingAdd", &FetcherStatus::PendingAdd),
                      Field("PendingModify", &FetcherStatus::PendingModify),
                      Field("PendingDelete", &FetcherStatus::PendingDelete),
                      Field("RefCount", &FetcherStatus::RefCount),
                      Field("DownloadURL", &FetcherStatus::DownloadURL),
                      Field("IfName", &FetcherStatus::IfName),
                      Field("ImageSha256", &FetcherStatus::ImageSha256),
                      Field("DownloadObjDir", &FetcherStatus::DownloadObjDir),
                      Field("VerifiedObjDir", &FetcherStatus::VerifiedObjDir),
                      Field("State", &FetcherStatus::State),
                      Field("ReservedSpace", &FetcherStatus::ReservedSpace),
                      Field("Size", &FetcherStatus::Size),
                      Field("ModTime", &FetcherStatus::ModTime),
                      Field("LastErr", &FetcherStatus::LastErr),
                      Field("LastErrTime", &FetcherStatus::LastErrTime),
                      Field("RetryCount", &FetcherStatus::RetryCount)};
  }
  // The same Safename as in the FetcherConfig gives the same key, which pairs the two.
  const std::string& Key() const { return Safename; }
  bool VerifyFilename(std::string_view filename) const override { return VerifyImageFilename(filename, Safename); }
  TYPES_PENDING_FROM_FIELDS
  TYPES_RECORD_METHODS(FetcherStatus)
};

// The request of the checking stage. It shares Safename, DownloadURL, ImageSha256 and RefCount
// with FetcherConfig, and adds the material for a signature check.
struct VerifyImageConfig : ConfigRecord {
  std::string Safename;
  std::string DownloadURL;
  std::string ImageSha256;
  uint64_t RefCount = 0;
  // A List can be null, so test it before walking it, as CheckInstanceConfigBounds does with its
  // lists.
  List<std::string> CertificateChain;
  // An absent signature and an empty one are different values; SignatureKey, a plain string, has
  // no such separate absent state.
  Bytes ImageSignature;
  std::string SignatureKey;

  static constexpr auto JsonFields() {
    return std::tuple{Field("Safename", &VerifyImageConfig::Safename),
                      Field("DownloadURL", &VerifyImageConfig::DownloadURL),
                      Field("ImageSha256", &VerifyImageConfig::ImageSha256),
                      Field("RefCount", &VerifyImageConfig::RefCount),
                      Field("CertificateChain", &VerifyImageConfig::CertificateChain),
                      Field("ImageSignature", &VerifyImageConfig::ImageSignature),
                      Field("SignatureKey", &VerifyImageConfig::SignatureKey)};
  }
  // Equal to the key of a FetcherConfig for the same image, so the key alone does not tell which
  // kind of record is meant.
  const std::string& Key() const { return Safename; }
  bool VerifyFilename(std::string_view filename) const override { return VerifyImageFilename(filename, Safename); }
  TYPES_RECORD_METHODS(VerifyImageConfig)
};

// Answers VerifyImageConfig under the same key. It leaves out DownloadURL, the certificates, the
// signature and its key, so a reader that needs those must go back to the config.
struct VerifyImageStatus : StatusRecord {
  std::string Safename;
  bool PendingAdd = false;
  bool PendingModify = false;
  bool PendingDelete = false;
  std::string ImageSha256;
  SwState State = SwStateInitial;
  // As in FetcherStatus, the text and its time are separate members that the writer has to keep in
  // step.
  std::string LastErr;
  Time LastErrTime;
  // A count of its own, separate from the one in the config; this struct does not bring them into
  // line.
  uint64_t RefCount = 0;

  static constexpr auto JsonFields() {
    return std::tuple{Field("Safename", &VerifyImageStatus::Safename),
                      Field("PendingAdd", &VerifyImageStatus::PendingAdd),
                      Field("PendingModify", &VerifyImageStatus::PendingModify),
                      Field("PendingDelete", &VerifyImageStatus::PendingDelete),
                      Field("ImageSha256", &VerifyImageStatus::ImageSha256),
                      Field("State", &VerifyImageStatus::State),
                      Field("LastErr", &VerifyImageStatus::LastErr),
                      Field("LastErrTime", &VerifyImageStatus::LastErrTime),
                      Field("RefCount", &VerifyImageStatus::RefCount)};
  }
  const std::string& Key() const { return Safename; }
  // Applies the same rule as the other image records, so a file name accepted for one is accepted
  // for another with an equal Safename.
  bool VerifyFilename(std::string_view filename) const override { return VerifyImageFilename(filename, Safename); }
  TYPES_PENDING_FROM_FIELDS
  TYPES_RECORD_METHODS(VerifyImageStatus)
};

}  // namespace types
