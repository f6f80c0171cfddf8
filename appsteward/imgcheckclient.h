// Client of the imgcheck agent: VerifyImageConfig files, the imgcheck status map, and the
// lookups of checked images by safe name, by digest, or either.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "appsteward/affected.h"
#include "appsteward/heldreferences.h"
#include "appsteward/imagesbystate.h"
#include "appsteward/lazymap.h"
#include "types/appinstancetypes.h"
#include "types/imagetypes.h"

namespace appsteward {

// The most status entries dumpImgcheckStatus lists one per line.
inline constexpr size_t kMaxDumpedImgcheckEntries = 64;

class ImgcheckClient {
 public:
  // Asks imgcheck to check the image (one more reference, held under the entry's digest).
  void MaybeAddVerifyImageConfig(const std::string& safename, const types::StorageConfig& sc);
  // Gives back one reference held under `sha256`; the check configs of that digest go with the
  // last holder.
  void MaybeRemoveVerifyImageConfigSha256(const std::string& sha256);
  // A storage entry with digest `sha256` takes a reference on the image already checked under
  // `statusSafename`: the status entry's count and the holders of the digest go up by one.
  void RaiseStatusRefCount(const std::string& statusSafename, const std::string& sha256);
  // One more holder of the digest that no storage entry stands for (a domain left running by an
  // earlier run); given back with MaybeRemoveVerifyImageConfigSha256.
  void HoldDigest(const std::string& sha256);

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
  void KeepEveryImage() { references_.KeepEverything(); }
  // After the start-up replay: the check configs of a digest that no status holds, of which a
  // read-back config still counts unclaimed references, are released.
  void ReleaseUnclaimed();

  types::Result<types::VerifyImageStatus> LookupVerifyImageStatus(const std::string& safename) const;
  types::Result<types::VerifyImageStatus> LookupVerifyImageStatusAny(const std::string& safename,
                                                                     const std::string& sha256) const;

  // Handlers for the imgcheck status directory: the status map updated, and the instances that
  // use the image handed back.
  Affected OnStatusModified(types::VerifyImageStatus& status);
  Affected OnStatusDeleted(const std::string& key);

  // The images by check state.
  void Metrics(types::metrics::Exposition& out) const;

  // Logs every entry of the status map while it holds at most kMaxDumpedImgcheckEntries; above
  // that, one line with the count (a dump per taken status would make the log grow with the
  // square of the number of images). The status handlers call it; it is public because
  // bench/appsteward_bench times it alone, which needs the client's own status map.
  void DumpImgcheckStatus() const;

  // A check config of the digest is held: its status is a check that is still asked for, not
  // one whose removal imgcheck has yet to report.
  bool HoldsCheckOf(const std::string& sha256) const { return configsByDigest_.count(sha256) != 0; }

 private:
  const types::VerifyImageConfig* lookupVerifyImageConfig(const std::string& safename) const;
  // The status map entry itself whose digest is `sha256`, or null.
  const types::VerifyImageStatus* lookupVerifyImageStatusSha256Impl(const std::string& sha256) const;
  types::VerifyImageStatus* lookupVerifyImageStatusSha256Impl(const std::string& sha256);
  void removeConfigsOfDigest(const std::string& sha256);
  void indexStatus(const std::string& key, const std::string& sha256);
  void unindexStatus(const std::string& key, const std::string& sha256);

  // Both by safe name (a status is taken under its Safename).
  LazyMap<std::unordered_map<std::string, types::VerifyImageConfig>> verifyImageConfig_;
  LazyMap<std::unordered_map<std::string, types::VerifyImageStatus>> imgcheckStatus_;
  // Indexes by digest: the status keys and the config keys of each digest, as views of the keys
  // of the maps above (a status leaves its index before it goes; configs go only with their
  // digest's entry).
  std::unordered_map<std::string, std::set<std::string_view>> statusesByDigest_;
  std::unordered_map<std::string, std::set<std::string_view>> configsByDigest_;
  // The storage entries that hold a reference (HasImgcheckRef) under each digest and the
  // references of an earlier run: holders by digest, unclaimed references of a read-back config
  // (an add written just before a crash) by safe name.
  HeldReferences references_;
};

}  // namespace appsteward
