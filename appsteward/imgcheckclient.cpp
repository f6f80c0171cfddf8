// Image-check client.
#include "appsteward/imgcheckclient.h"

#include "appsteward/clientfiles.h"
#include "appsteward/fixeddirs.h"
#include "types/log.h"

namespace appsteward {

using types::log::Logf;
using types::log::Printf;
using types::log::Warnf;

// Takes one reference on the check of an image. It ends in one of three ways: a reference of an
// earlier run is taken over, the count of an existing config goes up, or a new config starts at 1.
// Each of them also adds a holder under the digest.
void ImgcheckClient::MaybeAddVerifyImageConfig(const std::string& safename, const types::StorageConfig& sc) {
  Logf("MaybeAddVerifyImageConfig for {}\n", safename);
  // The name becomes part of a file name, so it is checked before any count or map changes: a
  // refused image holds nothing and has no config to remove later.
  if (!IsSafeRecordKey(safename)) {
    Warnf("MaybeAddVerifyImageConfig refused for {}: not a single path element\n", safename);
    return;
  }
  auto& configs = verifyImageConfig_.Use("create imgcheck config map\n");
  auto found = configs.find(safename);
  // The order matters: TakeUnclaimed uses a reference up, so it is asked only when a config
  // exists. The config's RefCount already includes that reference, so neither the count nor the
  // file changes. With a config read back at RefCount 2 and no status claiming it, two adds pass
  // through here, and the third raises the count to 3 and writes the file.
  if (found != configs.end() && references_.TakeUnclaimed(safename)) {
    Logf("MaybeAddVerifyImageConfig: reference of an earlier run taken over for {}\n", safename);
    references_.Hold(sc.ImageSha256);
    Logf("AddOrRefcountVerifyImageConfig done for {}\n", safename);
    return;
  }
  types::VerifyImageConfig* config = nullptr;
  if (found != configs.end()) {
    config = &found->second;
    Printf("imgcheck config already exists refcnt {} for {}\n", config->RefCount, safename);
    config->RefCount++;
  } else {
    Printf("imgcheck config add for {}\n", safename);
    types::VerifyImageConfig vc;
    vc.Safename = safename;
    vc.DownloadURL = sc.DownloadURL;
    vc.ImageSha256 = sc.ImageSha256;
    vc.RefCount = 1;
    vc.CertificateChain = sc.CertificateChain;
    vc.ImageSignature = sc.ImageSignature;
    vc.SignatureKey = sc.SignatureKey;
    auto stored = configs.insert_or_assign(safename, std::move(vc)).first;
    // The index holds views of the safe names, so it is given the map's own key and not the
    // caller's string, which may go after this call.
    configsByDigest_[sc.ImageSha256].insert(stored->first);
    config = &stored->second;
  }
  // Holders are counted by digest, not by safe name, because a release names only the digest. Two
  // safe names with the same digest therefore share one count, and their configs go together.
  references_.Hold(sc.ImageSha256);
  WriteConfigRecord(*config, ConfigFilename(kImgcheckConfigDir, safename));
  Logf("AddOrRefcountVerifyImageConfig done for {}\n", safename);
}

void ImgcheckClient::ReadBack() {
  auto& configs = verifyImageConfig_.PeekMutable();
  ReadBackRecords<types::VerifyImageConfig>(kImgcheckConfigDir, [&](types::VerifyImageConfig&& vc) {
    // The same rule as for an add: a record whose name could not be written here is not taken in,
    // and its references are not counted.
    if (!IsSafeRecordKey(vc.Safename)) return;
    references_.AddUnclaimed(vc.Safename, vc.RefCount);
    // The key gets its own copy because vc is moved away in the same call that needs the key.
    std::string safename = vc.Safename;
    auto stored = configs.insert_or_assign(std::move(safename), std::move(vc)).first;
    configsByDigest_[stored->second.ImageSha256].insert(stored->first);
  });
}

void ImgcheckClient::AddEarlierHolder(const std::string& sha256) { references_.AddEarlierHolder(sha256); }

bool ImgcheckClient::AdoptReference(const std::string& safename, const std::string& sha256) {
  // Done before the check for a config: the status has been met whatever the result, and if it
  // stayed among the earlier holders, releases would go on counting it.
  references_.MeetEarlierHolder(sha256);
  if (configsByDigest_.count(sha256) == 0) return false;
  // The reference may have been taken on an image checked under another safe name (no add was
  // written then), so at most the unclaimed count of this safe name's own config goes down.
  references_.TakeUnclaimed(safename);
  // The reference moves from the earlier holders to those of this run: 1 earlier and 0 held become
  // 0 and 1, so the sum that Release reports stays the same.
  references_.Hold(sha256);
  return true;
}

void ImgcheckClient::ReleaseUnclaimed() {
  // Maps each safe name to its digest, the key that holders are counted under; null tells that no
  // config is kept for the name.
  const std::vector<std::string> unheld = references_.SettleUnclaimed([&](const std::string& safename) {
    const types::VerifyImageConfig* config = lookupVerifyImageConfig(safename);
    return config != nullptr ? &config->ImageSha256 : nullptr;
  });
  // The digests are collected as copies before the first removal. One removal takes every config
  // of a digest, so with two unheld safe names of the same digest a lookup of the second would
  // find null, and a digest read in place would vanish with its config.
  std::set<std::string> digests;
  for (const std::string& safename : unheld) digests.insert(lookupVerifyImageConfig(safename)->ImageSha256);
  for (const std::string& sha256 : digests) {
    Logf("ReleaseUnclaimed: no holder for imgcheck config of {}\n", sha256);
    removeConfigsOfDigest(sha256);
  }
}

// Counts a holder on the status of exactly this safe name. The holder under the digest is added
// even when no such status is kept, since that count decides when the configs go.
void ImgcheckClient::RaiseStatusRefCount(const std::string& statusSafename, const std::string& sha256) {
  auto& statuses = imgcheckStatus_.PeekMutable();
  if (auto found = statuses.find(statusSafename); found != statuses.end()) found->second.RefCount++;
  references_.Hold(sha256);
}

void ImgcheckClient::HoldDigest(const std::string& sha256) {
  // The same lookup by digest as in MaybeRemoveVerifyImageConfigSha256, so with an unchanged index
  // the raise and the later release meet the same status entry.
  if (types::VerifyImageStatus* vs = lookupVerifyImageStatusSha256Impl(sha256)) vs->RefCount++;
  references_.Hold(sha256);
}

// Gives one reference back and removes the digest's configs with the last one. With two holders of
// this run and one earlier holder not met yet, the first release leaves 2 and the configs stay;
// they can go only when both kinds are down to zero.
void ImgcheckClient::MaybeRemoveVerifyImageConfigSha256(const std::string& sha256) {
  Logf("MaybeRemoveVerifyImageConfig for {}\n", sha256);
  // The reference given back is one of the holders of this digest.
  // Statuses of an earlier run not met yet count as holders too.
  const uint64_t remaining = references_.Release(sha256);
  // The status entry's count follows the releases as well, but never goes below zero.
  types::VerifyImageStatus* vs = lookupVerifyImageStatusSha256Impl(sha256);
  auto configs = configsByDigest_.find(sha256);
  // Only the log and the early return depend on this: the holder count has already gone down by
  // now.
  if (vs == nullptr && configs == configsByDigest_.end()) {
    Logf("VerifyImage config missing for remove for {}\n", sha256);
    return;
  }
  if (vs != nullptr && vs->RefCount > 0) vs->RefCount--;
  if (remaining != 0) {
    Logf("MaybeRemoveVerifyImageConfig remaining RefCount {} for {}\n", remaining, sha256);
    return;
  }
  // Asked only after the counts were lowered, so they stay right even in a run that removes no
  // config.
  if (references_.KeepsEverything()) {
    Logf("MaybeRemoveVerifyImageConfig kept for {}: a status of the earlier run could not be read\n", sha256);
    return;
  }
  Logf("MaybeRemoveVerifyImageConfig RefCount zerp for {}\n", sha256);
  removeConfigsOfDigest(sha256);
  Logf("MaybeRemoveVerifyImageConfigSha256 done for {}\n", sha256);
}

// With no holder left, every check config asked for this digest goes (one per safe name).
void ImgcheckClient::removeConfigsOfDigest(const std::string& sha256) {
  auto byDigest = configsByDigest_.find(sha256);
  // A digest can have a status but no config of ours; there is nothing to remove then.
  if (byDigest == configsByDigest_.end()) return;
  auto& configs = verifyImageConfig_.Use("create imgcheck config map\n");
  for (std::string_view safename : byDigest->second) {
    // The safe name is a view of the config's key: copied before the config goes.
    const std::string name(safename);
    // Left in place, these references would be taken over by adds for a later config of the same
    // name, whose RefCount does not include them.
    references_.ForgetUnclaimed(name);
    configs.erase(name);
    RemoveConfigFile(ConfigFilename(kImgcheckConfigDir, name));
  }
  // Dropped only after the loop, which reads the safe names from this entry.
  configsByDigest_.erase(byDigest);
}

const types::VerifyImageStatus* ImgcheckClient::lookupVerifyImageStatusSha256Impl(const std::string& sha256) const {
  auto byDigest = statusesByDigest_.find(sha256);
  if (byDigest == statusesByDigest_.end() || byDigest->second.empty()) return nullptr;
  // Several safe names can share a digest; the first in the index stands for them all.
  auto found = imgcheckStatus_.Peek().find(std::string(*byDigest->second.begin()));
  return found == imgcheckStatus_.Peek().end() ? nullptr : &found->second;
}

types::VerifyImageStatus* ImgcheckClient::lookupVerifyImageStatusSha256Impl(const std::string& sha256) {
  // The const reference selects the const overload; a plain call would choose this function again
  // and never end. The cast takes away only the const added here, as the object itself is not
  // const in this method.
  const ImgcheckClient& self = *this;
  return const_cast<types::VerifyImageStatus*>(self.lookupVerifyImageStatusSha256Impl(sha256));
}

// Gives a copy, so raising RefCount on the result does not reach the kept entry;
// RaiseStatusRefCount does that.
types::Result<types::VerifyImageStatus> ImgcheckClient::LookupVerifyImageStatus(const std::string& safename) const {
  auto found = imgcheckStatus_.Peek().find(safename);
  if (found == imgcheckStatus_.Peek().end()) return types::Error{"No VerifyImageStatus for safename"};
  Logf("LookupVerifyImageStatus: found based on safename {}\n", safename);
  return found->second;
}

types::Result<types::VerifyImageStatus> ImgcheckClient::LookupVerifyImageStatusAny(const std::string& safename,
                                                                                   const std::string& sha256) const {
  types::Result<types::VerifyImageStatus> bySafename = LookupVerifyImageStatus(safename);
  // The image's own status goes first. The fallback may be a status of another safe name with the
  // same digest, so the Safename in the result can differ from the one asked for.
  if (bySafename) return bySafename;
  const types::VerifyImageStatus* vs = lookupVerifyImageStatusSha256Impl(sha256);
  if (vs == nullptr) return types::Error{"No VerifyImageStatus for safename nor sha"};
  Logf("LookupVerifyImageStatusAny: found based on sha {}\n", sha256);
  return *vs;
}

Affected ImgcheckClient::OnStatusModified(types::VerifyImageStatus& status) {
  Logf("handleVerifyImageStatusModify for {}\n", status.Safename);
  if (status.PendingAdd || status.PendingModify || status.PendingDelete) {
    Logf("handleVerifyImageStatusModify skipped due to Pending* for {}\n", status.Safename);
    return {};
  }
  // Copied because the status is moved into the map below, while the key is still needed after
  // that.
  const std::string key = status.Safename;
  std::string closing = fmt::format("handleVerifyImageStatusModify done for {}\n", key);
  auto& statuses = imgcheckStatus_.Use("create imgcheck map\n");
  auto found = statuses.find(key);
  const types::VerifyImageStatus* was = found == statuses.end() ? nullptr : &found->second;
  bool taken = false;
  if (was == nullptr) {
    Printf("imgcheck map add for {}\n", static_cast<int>(status.State));
    taken = true;
  } else if (was->State != status.State) {
    Printf("imgcheck map changed from {} to {}\n", static_cast<int>(was->State), static_cast<int>(status.State));
    taken = true;
  }
  if (!taken) return Affected::Nothing(std::move(closing));
  // Must come before the entry is overwritten: `was` points into the map, and the old digest is
  // read from there. Otherwise the safe name could stay listed under a digest its status no longer
  // has.
  if (was != nullptr) unindexStatus(key, was->ImageSha256);
  auto stored = statuses.insert_or_assign(key, std::move(status)).first;
  // Indexed by the map's own key, which lives as long as the entry, and not by the local copy.
  indexStatus(stored->first, stored->second.ImageSha256);
  Logf("Added imgcheckStatus key {} sha {} safename {}\n", key, stored->second.ImageSha256, stored->second.Safename);
  DumpImgcheckStatus();
  return Affected::Image(key, false, std::move(closing));
}

Affected ImgcheckClient::OnStatusDeleted(const std::string& key) {
  Logf("handleVerifyImageStatusDelete for {}\n", key);
  std::string closing = fmt::format("handleVerifyImageStatusDelete done for {}\n", key);
  auto& statuses = imgcheckStatus_.PeekMutable();
  auto found = statuses.find(key);
  if (found == statuses.end()) {
    Logf("handleVerifyImageStatusDelete for {} - not found\n", key);
    return Affected::Nothing(std::move(closing));
  }
  Printf("imgcheck map delete for {}\n", static_cast<int>(found->second.State));
  // The digest is read from the entry, so the index is cleared before the entry goes. The holders
  // in references_ are left alone: a deleted status gives no reference back, and the config stays
  // until its holders release it.
  unindexStatus(key, found->second.ImageSha256);
  statuses.erase(found);
  Logf("Deleted imgcheckStatus key {}\n", key);
  DumpImgcheckStatus();
  return Affected::Image(key, true, std::move(closing));
}

void ImgcheckClient::Metrics(types::metrics::Exposition& out) const {
  // Counted afresh from the status map on every call, so the handlers have no running totals to
  // keep in step.
  ImagesByState images;
  for (const auto& [safename, status] : imgcheckStatus_.Peek()) images.Count(status.State);
  images.Render(out, "appsteward_image_checks", "Images that imgcheck reports, by the state of their check.");
}

void ImgcheckClient::DumpImgcheckStatus() const {
  const size_t entries = imgcheckStatus_.Peek().size();
  // Both status handlers call this after a change, so without the limit each change would cost a
  // pass over a map of any size.
  if (entries > kMaxDumpedImgcheckEntries) {
    Logf("imgcheckStatus has {} entries, more than {}: dump left out\n", entries, kMaxDumpedImgcheckEntries);
    return;
  }
  // Runs for every taken status over every entry: each line is put together by appends into one
  // reused buffer, which costs a fraction of formatting it from a format string. The tab and the
  // line feed are the line's own, outside the values.
  std::string line;
  for (const auto& [key, vs] : imgcheckStatus_.Peek()) {
    line.assign("imgcheckStatus[");
    line.append(vs.Safename).append("]: sha256 ").append(vs.ImageSha256).append(" safename ").append(vs.Safename);
    Logf("\t{}\n", line);
  }
}

void ImgcheckClient::indexStatus(const std::string& key, const std::string& sha256) {
  statusesByDigest_[sha256].insert(key);
}

void ImgcheckClient::unindexStatus(const std::string& key, const std::string& sha256) {
  auto it = statusesByDigest_.find(sha256);
  if (it == statusesByDigest_.end()) return;
  it->second.erase(key);
  // An emptied set goes too, so that the index lists only digests that some kept status has.
  if (it->second.empty()) statusesByDigest_.erase(it);
}

// The pointer leads into the config map and ends with the entry, so it must not be kept across
// removeConfigsOfDigest.
const types::VerifyImageConfig* ImgcheckClient::lookupVerifyImageConfig(const std::string& safename) const {
  auto found = verifyImageConfig_.Peek().find(safename);
  return found == verifyImageConfig_.Peek().end() ? nullptr : &found->second;
}

}  // namespace appsteward
