// Client of the imgcheck agent: VerifyImageConfig files, the imgcheck status map, and the
// lookups of checked images by safe name, by digest, or either.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "appsteward/lazymap.h"
#include "appsteward/ownkeyset.h"
#include "types/appinstancetypes.h"
#include "types/imagetypes.h"

namespace appsteward {

struct Agent;

// The most status entries dumpImgcheckStatus lists one per line.
inline constexpr size_t kMaxDumpedImgcheckEntries = 64;

class ImgcheckClient {
 public:
  explicit ImgcheckClient(Agent& agent) : agent_(agent) {}

  // Asks imgcheck to check the image (one more reference, held under the entry's digest).
  void MaybeAddVerifyImageConfig(const std::string& safename, const types::StorageConfig& sc);
  // Gives back one reference held under `sha256`; the check configs of that digest go with the
  // last holder.
  void MaybeRemoveVerifyImageConfigSha256(const std::string& sha256);
  // A storage entry with digest `sha256` takes a reference on the image already checked under
  // `statusSafename`: the status entry's count and the holders of the digest go up by one.
  void RaiseStatusRefCount(const std::string& statusSafename, const std::string& sha256);

  // At start: takes the check configs an earlier run wrote back into the config map.
  void ReadBack();
  // A status of an earlier run records a reference (HasImgcheckRef) of the entry with this safe
  // name and digest: counts it as a holder of the digest. False when no check config of the
  // digest is held (the reference was given back before a crash).
  bool AdoptReference(const std::string& safename, const std::string& sha256);
  // At start, before any input is served: a status file of an earlier run records a reference
  // on the digest; it counts as held until the store meets that status (AdoptReference).
  void AddEarlierHolder(const std::string& sha256);
  // At start: a status file of an earlier run could not be read, so it may hold any image. No
  // check config is removed in this run: a release only lowers the counts.
  void KeepEveryImage() { keepEveryImage_ = true; }
  // After the start-up replay: the check configs of a digest that no status holds, of which a
  // read-back config still counts unclaimed references, are released.
  void ReleaseUnclaimed();

  types::Result<types::VerifyImageStatus> LookupVerifyImageStatus(const std::string& safename) const;
  types::Result<types::VerifyImageStatus> LookupVerifyImageStatusSha256(const std::string& sha256) const;
  types::Result<types::VerifyImageStatus> LookupVerifyImageStatusAny(const std::string& safename,
                                                                      const std::string& sha256) const;

  void handleVerifyImageStatusModify(const std::string& statusFilename, types::Record& statusArg);
  void handleVerifyImageStatusDelete(const std::string& statusFilename);

  // Logs every entry of the status map while it holds at most kMaxDumpedImgcheckEntries; above
  // that, one line with the count (a dump per taken status would make the log grow with the
  // square of the number of images).
  void dumpImgcheckStatus() const;

  const types::VerifyImageConfig* LookupVerifyImageConfig(const std::string& safename) const;
  uint64_t Holders(const std::string& sha256) const;
  // A check config of the digest is held: its status is a check that is still asked for, not
  // one whose removal imgcheck has yet to report.
  bool HoldsCheckOf(const std::string& sha256) const { return configsByDigest_.count(sha256) != 0; }

 private:
  // The status map entry itself whose digest is `sha256`, or null.
  const types::VerifyImageStatus* lookupVerifyImageStatusSha256Impl(const std::string& sha256) const;
  types::VerifyImageStatus* lookupVerifyImageStatusSha256Impl(const std::string& sha256);
  void writeVerifyImageConfig(const types::VerifyImageConfig& config, const std::string& configFilename);
  void removeConfigsOfDigest(const std::string& sha256);
  bool takeUnclaimed(const std::string& safename);
  void indexStatus(const std::string& key, const std::string& sha256);
  void unindexStatus(const std::string& key, const std::string& sha256);

  struct SafenameOf {
    const std::string& operator()(const types::VerifyImageConfig& c) const { return c.Safename; }
    const std::string& operator()(const types::VerifyImageStatus& s) const { return s.Safename; }
  };

  Agent& agent_;
  // Both keyed by the records' own safe names (a status is taken under its Safename).
  LazyMap<OwnKeySet<types::VerifyImageConfig, SafenameOf>> verifyImageConfig_;
  LazyMap<OwnKeySet<types::VerifyImageStatus, SafenameOf>> imgcheckStatus_;
  // Indexes by digest: the status keys and the config keys of each digest, as views of the stored
  // records' safe names (a status leaves its index before it goes; configs go only with their
  // digest's entry).
  std::unordered_map<std::string, std::set<std::string_view>> statusesByDigest_;
  std::unordered_map<std::string, std::set<std::string_view>> configsByDigest_;
  // How many storage entries hold a reference (HasImgcheckRef) under each digest.
  std::unordered_map<std::string, uint64_t> holders_;
  // References counted in a read-back config (by safe name) that no adopted status has claimed
  // yet: an add written just before a crash. The next add takes one over instead of asking again.
  std::unordered_map<std::string, uint64_t> unclaimed_;
  // References (by digest) recorded in status files of an earlier run not met yet.
  std::unordered_map<std::string, uint64_t> earlier_;
  bool keepEveryImage_ = false;
};

}  // namespace appsteward
