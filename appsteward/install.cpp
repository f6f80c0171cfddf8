// The install pipeline: doUpdate and doInstall. Each call recomputes the instance's state from
// the sibling agents' current records: images fetched, then checked, then every overlay's EID.
#include <algorithm>

#include "appsteward/agent.h"
#include "appsteward/clientfiles.h"
#include "appsteward/derivedrecords.h"
#include "appsteward/fixeddirs.h"
#include "appsteward/machine.h"
#include "types/instancebounds.h"
#include "types/log.h"

namespace appsteward {

using types::log::Logf;
using types::log::Printf;
using types::SwState;

namespace {

size_t sizeOf(const auto& list) { return list ? list->size() : 0; }

void lowerTo(SwState& minState, SwState state) { minState = std::min(minState, state); }

// Why the storage entry at `position` cannot be served, or empty: its safe name and digest
// become file and directory names, so each must stay exactly one path element.
std::string refusal(size_t position, const std::string& safename, const std::string& sha256) {
  if (!IsSafeRecordKey(safename)) {
    return fmt::format(
        "storage entry {} refused: its image name is not a single path element (no '/', NUL, '.' or '..', "
        "at most 250 bytes)",
        position);
  }
  if (!sha256.empty() && !types::IsSinglePathElement(sha256)) {
    return fmt::format(
        "storage entry {} refused: its image digest is not a single path element (no '/', NUL, '.' or '..')",
        position);
  }
  return {};
}

// The message for the status, and logged with a line feed more: formatted from the format itself
// in the log, so that the logger tells the message's own line breaks from those of its values.
template <class... A>
std::string mismatch(fmt::format_string<A...> format, const A&... args) {
  const fmt::string_view text = format;
  Logf(fmt::runtime(std::string(text.data(), text.size()) + "\n"), args...);
  return fmt::vformat(text, fmt::make_format_args(args...));
}

// Step 1: the status lists must still pair with the config's lists. Gives the message (logged)
// or empty.
std::string consistencyMessage(const types::AppInstanceConfig& config, const types::AppInstanceStatus& status) {
  size_t storage = sizeOf(config.StorageConfigList);
  if (storage != sizeOf(status.StorageStatusList)) {
    return mismatch("Mismatch in storageConfig vs. Status length: {} vs {}\n", storage,
                    sizeOf(status.StorageStatusList));
  }
  for (size_t i = 0; i < storage; ++i) {
    const types::StorageConfig& sc = (*config.StorageConfigList)[i];
    const types::StorageStatus& ss = *(*status.StorageStatusList)[i];
    if (sc.DownloadURL != ss.DownloadURL || sc.ImageSha256 != ss.ImageSha256) {
      return mismatch("Mismatch in storageConfig vs. Status:\n\t{}\n\t{}\n\t{}\n\t{}\n\n", sc.DownloadURL,
                      ss.DownloadURL, sc.ImageSha256, ss.ImageSha256);
    }
  }
  if (sizeOf(status.EIDList) != sizeOf(config.OverlayNetworkList)) {
    return mismatch("Mismatch in OLList config vs. status length: {} vs {}\n", sizeOf(config.OverlayNetworkList),
                    sizeOf(status.EIDList));
  }
  return {};
}

}  // namespace

bool doUpdate(Agent& agent, const std::string& uuidStr, const types::AppInstanceConfig& config,
              types::AppInstanceStatus& status) {
  Logf("doUpdate for {}\n", uuidStr);
  InstallResult install = doInstall(agent, uuidStr, config, status);
  if (!install.done) return install.changed;

  // Installed: from here the result is that of the activation step alone.
  if (config.Activate) {
    Logf("Have config.Activate for {}\n", uuidStr);
    bool changed = doActivate(agent, uuidStr, config, status);
    Logf("doUpdate done for {}\n", uuidStr);
    return changed;
  }
  bool changed = install.changed;
  if (status.Activated) {
    changed = doInactivate(agent, uuidStr, status);
  } else {
    types::Status s = agent.domain.MaybeAddDomainConfig(config, nullptr);
    if (!s) {
      Logf("Error from MaybeAddDomainConfig for {}: {}\n", uuidStr, s.error().text);
      status.Error = types::CutCopiedText(s.error().text, types::kMaxInstanceError);
      status.ErrorTime = types::Time::Now();
      changed = true;
    }
  }
  Logf("Waiting for config.Activate for {}\n", uuidStr);
  return changed;
}

InstallResult doInstall(Agent& agent, const std::string& uuidStr, const types::AppInstanceConfig& config,
                        types::AppInstanceStatus& status) {
  Logf("doInstall for {}\n", uuidStr);
  if (std::string msg = consistencyMessage(config, status); !msg.empty()) {
    status.Error = types::CutCopiedText(msg, types::kMaxInstanceError);
    status.ErrorTime = types::Time::Now();
    return {true, false};
  }
  const size_t storage = sizeOf(config.StorageConfigList);

  // Fetch pass. An image without a status of its sibling yet counts as not started: the pass waits.
  bool changed = false;
  SwState minState = types::SwStateMax;
  std::string allErrors;
  types::Time errorTime;
  for (size_t i = 0; i < storage; ++i) {
    const types::StorageConfig& sc = (*config.StorageConfigList)[i];
    types::StorageStatus& ss = *(*status.StorageStatusList)[i];
    const std::string safename = types::UrlToSafename(sc.DownloadURL, sc.ImageSha256);
    Printf("Found StorageConfig URL {} safename {}\n", sc.DownloadURL, safename);
    if (std::string why = refusal(i + 1, safename, sc.ImageSha256); !why.empty()) {
      Logf("doInstall {} for {}\n", why, uuidStr);
      if (ss.Error != why) {
        ss.Error = why;
        ss.ErrorTime = types::Time::Now();
      }
      ss.State = types::SwStateFailed;
      lowerTo(minState, types::SwStateFailed);
      allErrors = appendError(allErrors, "appsteward", why);
      errorTime = ss.ErrorTime;
      changed = true;
      continue;
    }
    types::Result<types::VerifyImageStatus> vs = agent.imgcheck.LookupVerifyImageStatusAny(safename, sc.ImageSha256);
    // A check whose last config was just given back is going away: its status is not taken,
    // or the entry would hold a check that nobody asks for any more.
    if (vs && vs->State == types::SwStateVerified && !ss.HasImgcheckRef &&
        !agent.imgcheck.HoldsCheckOf(sc.ImageSha256)) {
      Logf("doUpdate verified image for {} is being released; asking again\n", safename);
      vs = types::Error{"check being released"};
    }
    if (vs && vs->State == types::SwStateVerified) {
      Logf("doUpdate found verified image for {} sha {}\n", safename, sc.ImageSha256);
      if (!ss.HasImgcheckRef) {
        Logf("doUpdate !HasImgcheckRef vs.RefCount {} for {}\n", vs->RefCount, safename);
        agent.imgcheck.RaiseStatusRefCount(vs->Safename, sc.ImageSha256);
        ss.HasImgcheckRef = true;
        changed = true;
      }
      lowerTo(minState, vs->State);
      if (ss.State != vs->State) {
        ss.State = vs->State;
        changed = true;
      }
      continue;
    }
    if (!ss.HasFetcherRef) {
      Logf("doUpdate !HasFetcherRef for {}\n", safename);
      agent.fetcher.AddOrRefcountFetcherConfig(safename, sc);
      ss.HasFetcherRef = true;
      changed = true;
    }
    const FetcherState* ds = agent.fetcher.LookupFetcherStatus(safename);
    if (ds == nullptr) {
      Logf("LookupFetcherStatus {} failed {}\n", safename, "No FetcherStatus");
      lowerTo(minState, types::SwStateInitial);
      continue;
    }
    lowerTo(minState, ds->State);
    if (ss.State != ds->State) {
      ss.State = ds->State;
      changed = true;
    }
    if (ds->State == types::SwStateFailed) {
      Logf("Received error from fetcher for {}: {}\n", safename, ds->LastErr);
      ss.Error = types::CutCopiedText(ds->LastErr, types::kMaxCopiedEntryError);
      allErrors = appendError(allErrors, "fetcher", ss.Error);
      ss.ErrorTime = ds->LastErrTime;
      errorTime = ds->LastErrTime;
      changed = true;
    } else if (ds->State == types::SwStateDownloaded && !ss.HasImgcheckRef) {
      agent.imgcheck.MaybeAddVerifyImageConfig(safename, sc);
      ss.HasImgcheckRef = true;
      changed = true;
    }
  }
  if (minState == types::SwStateMax) minState = types::SwStateDownloaded;
  status.State = minState;
  status.Error = types::CutCopiedText(allErrors, types::kMaxInstanceError);
  status.ErrorTime = errorTime;
  if (minState == types::SwStateFailed) {
    Logf("Download error for {}\n", uuidStr);
    return {changed, false};
  }
  if (minState < types::SwStateDownloaded) {
    Logf("Waiting for all downloads for {}\n", uuidStr);
    return {changed, false};
  }
  Logf("Done with downloads for {}\n", uuidStr);

  // Check pass.
  minState = types::SwStateMax;
  for (size_t i = 0; i < storage; ++i) {
    const types::StorageConfig& sc = (*config.StorageConfigList)[i];
    types::StorageStatus& ss = *(*status.StorageStatusList)[i];
    const std::string safename = types::UrlToSafename(sc.DownloadURL, sc.ImageSha256);
    Printf("Found StorageConfig URL {} safename {}\n", sc.DownloadURL, safename);
    types::Result<types::VerifyImageStatus> vs = agent.imgcheck.LookupVerifyImageStatusAny(safename, sc.ImageSha256);
    if (!vs) {
      Logf("LookupVerifyImageStatusAny {} sha {} failed {}\n", safename, sc.ImageSha256, vs.error().text);
      lowerTo(minState, types::SwStateInitial);
      continue;
    }
    lowerTo(minState, vs->State);
    ss.State = vs->State;
    if (vs->State == types::SwStateFailed) {
      Logf("Received error from imgcheck for {}: {}\n", safename, vs->LastErr);
      ss.Error = types::CutCopiedText(vs->LastErr, types::kMaxCopiedEntryError);
      allErrors = appendError(allErrors, "imgcheck", ss.Error);
      ss.ErrorTime = vs->LastErrTime;
      errorTime = vs->LastErrTime;
    } else if (std::string location = kVerifiedDir + vs->Safename; fitsFileLocation(location, uuidStr)) {
      ss.ActiveFileLocation = std::move(location);
      Logf("Update SSL ActiveFileLocation for {}: {}\n", uuidStr, ss.ActiveFileLocation);
    }
    changed = true;
  }
  if (minState == types::SwStateMax) minState = types::SwStateVerified;
  status.State = minState;
  status.Error = types::CutCopiedText(allErrors, types::kMaxInstanceError);
  status.ErrorTime = errorTime;
  if (minState == types::SwStateFailed) {
    Logf("Verify error for {}\n", uuidStr);
    return {changed, false};
  }
  if (minState < types::SwStateVerified) {
    Logf("Waiting for all verifications for {}\n", uuidStr);
    return {changed, false};
  }
  Logf("Done with verifications for {}\n", uuidStr);

  // EID pass: keymint is asked in every call that gets here; only the first writes anything.
  const size_t overlays = sizeOf(config.OverlayNetworkList);
  for (size_t k = 0; k < overlays; ++k) {
    agent.identity.MaybeAddEIDConfig(config.UUIDandVersion, config.DisplayName, (*config.OverlayNetworkList)[k]);
  }
  bool eidsAllocated = true;
  for (size_t k = 0; k < overlays; ++k) {
    const types::EIDOverlayConfig& ec = (*config.OverlayNetworkList)[k];
    const std::string key = types::EidKey(config.UUIDandVersion.UUID, ec.IID);
    const types::EIDStatus* es = agent.identity.LookupEIDStatus(config.UUIDandVersion, ec.IID);
    if (es == nullptr) {
      Logf("LookupEIDStatus {} failed {}\n", key, "No EIDStatus");
      eidsAllocated = false;
      continue;
    }
    // An identity larger than what the config gave plus the room for what keymint makes would
    // push the status past what its readers accept: it is not taken, and the instance waits.
    const types::EIDStatusDetails& identity = *es;
    const size_t size = encodedSize(identity);
    const size_t room = encodedSize(givenIdentityOf(ec)) + kStatusRoomPerOverlay;
    if (size > room) {
      Logf("Refusing EIDStatus {}: its identity of {} bytes exceeds the room of {} bytes by {}\n", key, size, room,
           size - room);
      eidsAllocated = false;
      continue;
    }
    // The whole entry is replaced through the shared pointer, so it stays in the stored status.
    *(*status.EIDList)[k] = identity;
    if (es->EID.present()) {
      Logf("Found EID {} for {}\n", es->EID.String(), key);
      changed = true;
    } else {
      Logf("Missing EID for {}\n", key);
      eidsAllocated = false;
    }
  }
  if (!eidsAllocated) {
    Logf("Waiting for all EID allocations for {}\n", uuidStr);
    return {changed, false};
  }
  status.State = types::SwStateInstalled;
  Logf("Done with EID allocations for {}\n", uuidStr);
  Logf("doInstall done for {}\n", uuidStr);
  return {true, true};
}

}  // namespace appsteward
