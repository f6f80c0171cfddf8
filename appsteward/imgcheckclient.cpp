// Image-check client.
#include "appsteward/imgcheckclient.h"

#include "appsteward/agent.h"
#include "appsteward/clientfiles.h"
#include "appsteward/fixeddirs.h"
#include "types/log.h"

namespace appsteward {

using types::log::Logf;
using types::log::Printf;

void ImgcheckClient::MaybeAddVerifyImageConfig(const std::string& safename, const types::StorageConfig& sc) {
  Logf("MaybeAddVerifyImageConfig for {}\n", safename);
  if (!IsSafeRecordKey(safename)) {
    Logf("MaybeAddVerifyImageConfig refused for {}: not a single path element\n", safename);
    return;
  }
  auto& configs = verifyImageConfig_.Use("create imgcheck config map\n");
  types::VerifyImageConfig* config = configs.FindMutable(safename);
  if (config != nullptr && takeUnclaimed(safename)) {
    Logf("MaybeAddVerifyImageConfig: reference of an earlier run taken over for {}\n", safename);
    holders_[sc.ImageSha256]++;
    Logf("AddOrRefcountVerifyImageConfig done for {}\n", safename);
    return;
  }
  if (config != nullptr) {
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
    config = &configs.Put(std::move(vc));
    configsByDigest_[sc.ImageSha256].insert(config->Safename);
  }
  holders_[sc.ImageSha256]++;
  writeVerifyImageConfig(*config, ConfigFilename(kImgcheckConfigDir, safename));
  Logf("AddOrRefcountVerifyImageConfig done for {}\n", safename);
}

void ImgcheckClient::ReadBack() {
  auto& configs = verifyImageConfig_.PeekMutable();
  ReadBackRecords<types::VerifyImageConfig>(kImgcheckConfigDir, [&](types::VerifyImageConfig&& vc) {
    if (!IsSafeRecordKey(vc.Safename)) return;
    if (vc.RefCount > 0) unclaimed_[vc.Safename] = vc.RefCount;
    const types::VerifyImageConfig& stored = configs.Put(std::move(vc));
    configsByDigest_[stored.ImageSha256].insert(stored.Safename);
  });
}

void ImgcheckClient::AddEarlierHolder(const std::string& sha256) { earlier_[sha256]++; }

bool ImgcheckClient::AdoptReference(const std::string& safename, const std::string& sha256) {
  if (auto e = earlier_.find(sha256); e != earlier_.end() && --e->second == 0) earlier_.erase(e);
  if (configsByDigest_.count(sha256) == 0) return false;
  // The reference may have been taken on an image checked under another safe name (no add was
  // written then), so at most the unclaimed count of this safe name's own config goes down.
  takeUnclaimed(safename);
  holders_[sha256]++;
  return true;
}

void ImgcheckClient::ReleaseUnclaimed() {
  std::set<std::string> digests;
  for (auto u = unclaimed_.begin(); u != unclaimed_.end();) {
    const types::VerifyImageConfig* config = LookupVerifyImageConfig(u->first);
    if (config != nullptr && earlier_.count(config->ImageSha256) != 0) {  // a status not met yet may hold it
      ++u;
      continue;
    }
    if (config != nullptr && Holders(config->ImageSha256) == 0) digests.insert(config->ImageSha256);
    u = unclaimed_.erase(u);
  }
  for (const std::string& sha256 : digests) {
    Logf("ReleaseUnclaimed: no holder for imgcheck config of {}\n", sha256);
    removeConfigsOfDigest(sha256);
  }
}

bool ImgcheckClient::takeUnclaimed(const std::string& safename) {
  auto it = unclaimed_.find(safename);
  if (it == unclaimed_.end()) return false;
  if (--it->second == 0) unclaimed_.erase(it);
  return true;
}

void ImgcheckClient::writeVerifyImageConfig(const types::VerifyImageConfig& config,
                                            const std::string& configFilename) {
  WriteConfigRecord(config, configFilename);
}

void ImgcheckClient::RaiseStatusRefCount(const std::string& statusSafename, const std::string& sha256) {
  if (types::VerifyImageStatus* vs = imgcheckStatus_.PeekMutable().FindMutable(statusSafename)) vs->RefCount++;
  holders_[sha256]++;
}

void ImgcheckClient::MaybeRemoveVerifyImageConfigSha256(const std::string& sha256) {
  Logf("MaybeRemoveVerifyImageConfig for {}\n", sha256);
  // The reference given back is one of the holders of this digest.
  uint64_t remaining = 0;
  auto h = holders_.find(sha256);
  if (h != holders_.end()) {
    remaining = h->second > 0 ? h->second - 1 : 0;
    if (remaining == 0) {
      holders_.erase(h);
    } else {
      h->second = remaining;
    }
  }
  // The status entry's count follows the releases as well, but never goes below zero.
  types::VerifyImageStatus* vs = lookupVerifyImageStatusSha256Impl(sha256);
  auto configs = configsByDigest_.find(sha256);
  if (vs == nullptr && configs == configsByDigest_.end()) {
    Logf("VerifyImage config missing for remove for {}\n", sha256);
    return;
  }
  if (vs != nullptr && vs->RefCount > 0) vs->RefCount--;
  // Statuses of an earlier run not met yet count as holders too.
  if (auto e = earlier_.find(sha256); e != earlier_.end()) remaining += e->second;
  if (remaining != 0) {
    Logf("MaybeRemoveVerifyImageConfig remaining RefCount {} for {}\n", remaining, sha256);
    return;
  }
  if (keepEveryImage_) {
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
  if (byDigest == configsByDigest_.end()) return;
  auto& configs = verifyImageConfig_.Use("create imgcheck config map\n");
  for (std::string_view safename : byDigest->second) {
    // The safe name is a view of the config's key: copied before the config goes.
    const std::string name(safename);
    unclaimed_.erase(name);
    configs.Erase(name);
    RemoveConfigFile(ConfigFilename(kImgcheckConfigDir, name));
  }
  configsByDigest_.erase(byDigest);
}

const types::VerifyImageStatus* ImgcheckClient::lookupVerifyImageStatusSha256Impl(const std::string& sha256) const {
  auto byDigest = statusesByDigest_.find(sha256);
  if (byDigest == statusesByDigest_.end() || byDigest->second.empty()) return nullptr;
  return imgcheckStatus_.Peek().Find(*byDigest->second.begin());
}

types::VerifyImageStatus* ImgcheckClient::lookupVerifyImageStatusSha256Impl(const std::string& sha256) {
  const ImgcheckClient& self = *this;
  return const_cast<types::VerifyImageStatus*>(self.lookupVerifyImageStatusSha256Impl(sha256));
}

types::Result<types::VerifyImageStatus> ImgcheckClient::LookupVerifyImageStatus(const std::string& safename) const {
  const types::VerifyImageStatus* vs = imgcheckStatus_.Peek().Find(safename);
  if (vs == nullptr) return types::Error{"No VerifyImageStatus for safename"};
  Logf("LookupVerifyImageStatus: found based on safename {}\n", safename);
  return *vs;
}

types::Result<types::VerifyImageStatus> ImgcheckClient::LookupVerifyImageStatusSha256(
    const std::string& sha256) const {
  const types::VerifyImageStatus* vs = lookupVerifyImageStatusSha256Impl(sha256);
  if (vs == nullptr) return types::Error{"No VerifyImageStatus for sha"};
  Logf("LookupVerifyImageStatusSha256: found based on sha256 {} safename {}\n", sha256, vs->Safename);
  return *vs;
}

types::Result<types::VerifyImageStatus> ImgcheckClient::LookupVerifyImageStatusAny(const std::string& safename,
                                                                                   const std::string& sha256) const {
  types::Result<types::VerifyImageStatus> bySafename = LookupVerifyImageStatus(safename);
  if (bySafename) return bySafename;
  const types::VerifyImageStatus* vs = lookupVerifyImageStatusSha256Impl(sha256);
  if (vs == nullptr) return types::Error{"No VerifyImageStatus for safename nor sha"};
  Logf("LookupVerifyImageStatusAny: found based on sha {}\n", sha256);
  return *vs;
}

void ImgcheckClient::handleVerifyImageStatusModify(const std::string& /*statusFilename*/,
                                                   types::Record& statusArg) {
  auto* status = dynamic_cast<types::VerifyImageStatus*>(&statusArg);
  if (status == nullptr) types::log::Fatalf("Can only handle VerifyImageStatus");
  Logf("handleVerifyImageStatusModify for {}\n", status->Safename);
  if (status->PendingAdd || status->PendingModify || status->PendingDelete) {
    Logf("handleVerifyImageStatusModify skipped due to Pending* for {}\n", status->Safename);
    return;
  }
  const std::string key = status->Safename;
  auto& statuses = imgcheckStatus_.Use("create imgcheck map\n");
  const types::VerifyImageStatus* was = statuses.Find(key);
  bool taken = false;
  if (was == nullptr) {
    Printf("imgcheck map add for {}\n", static_cast<int>(status->State));
    taken = true;
  } else if (was->State != status->State) {
    Printf("imgcheck map changed from {} to {}\n", static_cast<int>(was->State), static_cast<int>(status->State));
    taken = true;
  }
  if (taken) {
    if (was != nullptr) unindexStatus(key, was->ImageSha256);
    const types::VerifyImageStatus& stored = statuses.Put(std::move(*status));
    indexStatus(stored.Safename, stored.ImageSha256);
    Logf("Added imgcheckStatus key {} sha {} safename {}\n", key, stored.ImageSha256, stored.Safename);
    dumpImgcheckStatus();
    agent_.store.updateAIStatusSafename(key);
  }
  Logf("handleVerifyImageStatusModify done for {}\n", key);
}

void ImgcheckClient::handleVerifyImageStatusDelete(const std::string& statusFilename) {
  Logf("handleVerifyImageStatusDelete for {}\n", statusFilename);
  auto& statuses = imgcheckStatus_.PeekMutable();
  const types::VerifyImageStatus* vs = statuses.Find(statusFilename);
  if (vs == nullptr) {
    Logf("handleVerifyImageStatusDelete for {} - not found\n", statusFilename);
  } else {
    Printf("imgcheck map delete for {}\n", static_cast<int>(vs->State));
    unindexStatus(statusFilename, vs->ImageSha256);
    statuses.Erase(statusFilename);
    Logf("Deleted imgcheckStatus key {}\n", statusFilename);
    dumpImgcheckStatus();
    agent_.store.removeAIStatusSafename(statusFilename);
  }
  Logf("handleVerifyImageStatusDelete done for {}\n", statusFilename);
}

void ImgcheckClient::dumpImgcheckStatus() const {
  const size_t entries = imgcheckStatus_.Peek().size();
  if (entries > kMaxDumpedImgcheckEntries) {
    Logf("imgcheckStatus has {} entries, more than {}: dump left out\n", entries, kMaxDumpedImgcheckEntries);
    return;
  }
  // Runs for every taken status over every entry: each line is put together by appends into one
  // reused buffer, which costs a fraction of formatting it from a format string. The tab and the
  // line feed are the line's own, outside the values.
  std::string line;
  for (const types::VerifyImageStatus& vs : imgcheckStatus_.Peek()) {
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
  if (it->second.empty()) statusesByDigest_.erase(it);
}

const types::VerifyImageConfig* ImgcheckClient::LookupVerifyImageConfig(const std::string& safename) const {
  return verifyImageConfig_.Peek().Find(safename);
}

uint64_t ImgcheckClient::Holders(const std::string& sha256) const {
  auto it = holders_.find(sha256);
  return it == holders_.end() ? 0 : it->second;
}

}  // namespace appsteward
