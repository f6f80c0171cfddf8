// The install pipeline: doUpdate and doInstall. Each call recomputes the instance's state from
// the sibling agents' current records: images fetched, then checked, then every overlay's EID.
#include <algorithm>
#include <string_view>

#include "appsteward/agent.h"
#include "appsteward/clientfiles.h"
#include "appsteward/derivedrecords.h"
#include "appsteward/fixeddirs.h"
#include "appsteward/machine.h"
#include "types/instancebounds.h"
#include "types/log.h"

namespace appsteward {

using types::SwState;
using types::log::Logf;
using types::log::Printf;
using types::log::Warnf;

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
        "storage entry {} refused: its image digest is not a single path element (no '/', NUL, '.' or '..')", position);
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

// The status lists must still pair with the config's lists. Gives the message (logged) or empty.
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

// What one pass over an instance's entries found: whether it changed the status, the lowest
// state of its entries (SwStateMax when it has none), and the errors for the instance's status.
struct PassResult {
  bool changed = false;
  SwState lowest = types::SwStateMax;
  std::string errors;
  types::Time errorTime;
  // Some entry has yet to reach the pass's goal, whatever the lowest state says (the EID pass,
  // whose overlays have no state of their own).
  bool waiting = false;

  void AddFailure(const std::string& source, const std::string& error, types::Time time) {
    lowerTo(lowest, types::SwStateFailed);
    errors = appendError(errors, source, error);
    errorTime = time;
  }
};

// A pass as its log lines tell it: the state every entry must reach, and what is said when an
// entry failed, while some still wait, and when all reached it.
struct PassGoal {
  SwState reached;
  std::string_view failed;
  std::string_view waiting;
  std::string_view done;
};
constexpr PassGoal kDownloads{types::SwStateDownloaded, "Download error", "Waiting for all downloads",
                              "Done with downloads"};
constexpr PassGoal kVerifications{types::SwStateVerified, "Verify error", "Waiting for all verifications",
                                  "Done with verifications"};
// No overlay fails: one whose EID keymint has not made yet is waited for.
constexpr PassGoal kEIDAllocations{types::SwStateInstalled, "", "Waiting for all EID allocations",
                                   "Done with EID allocations"};

// Folds a pass into the instance's status: its lowest state (the goal when it had no entries)
// and its errors. True when every entry reached the goal.
bool fold(const PassResult& pass, const PassGoal& goal, const std::string& uuidStr, types::AppInstanceStatus& status) {
  status.State = pass.lowest == types::SwStateMax ? goal.reached : pass.lowest;
  status.Error = types::CutCopiedText(pass.errors, types::kMaxInstanceError);
  status.ErrorTime = pass.errorTime;
  if (status.State == types::SwStateFailed) {
    Logf("{} for {}\n", goal.failed, uuidStr);
    return false;
  }
  if (pass.waiting || status.State < goal.reached) {
    Logf("{} for {}\n", goal.waiting, uuidStr);
    return false;
  }
  Logf("{} for {}\n", goal.done, uuidStr);
  return true;
}

// The safe name of a storage entry's image, as it is logged at the start of each image pass.
std::string safenameOf(const types::StorageConfig& sc) {
  std::string safename = types::UrlToSafename(sc.DownloadURL, sc.ImageSha256);
  Printf("Found StorageConfig URL {} safename {}\n", sc.DownloadURL, safename);
  return safename;
}

// Fetch pass: every image fetched, or already checked. An image without a status of its
// sibling yet counts as not started: the pass waits.
PassResult fetchImages(Agent& agent, const std::string& uuidStr, const types::AppInstanceConfig& config,
                       types::AppInstanceStatus& status) {
  PassResult pass;
  for (size_t i = 0; i < sizeOf(config.StorageConfigList); ++i) {
    const types::StorageConfig& sc = (*config.StorageConfigList)[i];
    types::StorageStatus& ss = *(*status.StorageStatusList)[i];
    const std::string safename = safenameOf(sc);
    if (std::string why = refusal(i + 1, safename, sc.ImageSha256); !why.empty()) {
      Logf("doInstall {} for {}\n", why, uuidStr);
      if (ss.Error != why) {
        ss.Error = why;
        ss.ErrorTime = types::Time::Now();
      }
      ss.State = types::SwStateFailed;
      pass.AddFailure("appsteward", why, ss.ErrorTime);
      pass.changed = true;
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
        pass.changed = true;
      }
      lowerTo(pass.lowest, vs->State);
      if (ss.State != vs->State) {
        ss.State = vs->State;
        pass.changed = true;
      }
      continue;
    }
    if (!ss.HasFetcherRef) {
      Logf("doUpdate !HasFetcherRef for {}\n", safename);
      agent.fetcher.AddOrRefcountFetcherConfig(safename, sc);
      ss.HasFetcherRef = true;
      pass.changed = true;
    }
    const FetcherState* ds = agent.fetcher.LookupFetcherStatus(safename);
    if (ds == nullptr) {
      Logf("LookupFetcherStatus {} failed {}\n", safename, "No FetcherStatus");
      lowerTo(pass.lowest, types::SwStateInitial);
      continue;
    }
    lowerTo(pass.lowest, ds->State);
    if (ss.State != ds->State) {
      ss.State = ds->State;
      pass.changed = true;
    }
    if (ds->State == types::SwStateFailed) {
      Warnf("Received error from fetcher for {}: {}\n", safename, ds->LastErr);
      ss.Error = types::CutCopiedText(ds->LastErr, types::kMaxCopiedEntryError);
      ss.ErrorTime = ds->LastErrTime;
      pass.AddFailure("fetcher", ss.Error, ds->LastErrTime);
      pass.changed = true;
    } else if (ds->State == types::SwStateDownloaded && !ss.HasImgcheckRef) {
      agent.imgcheck.MaybeAddVerifyImageConfig(safename, sc);
      ss.HasImgcheckRef = true;
      pass.changed = true;
    }
  }
  return pass;
}

// Check pass: every fetched image checked, and where it was checked into.
PassResult checkImages(Agent& agent, const std::string& uuidStr, const types::AppInstanceConfig& config,
                       types::AppInstanceStatus& status) {
  PassResult pass;
  for (size_t i = 0; i < sizeOf(config.StorageConfigList); ++i) {
    const types::StorageConfig& sc = (*config.StorageConfigList)[i];
    types::StorageStatus& ss = *(*status.StorageStatusList)[i];
    const std::string safename = safenameOf(sc);
    types::Result<types::VerifyImageStatus> vs = agent.imgcheck.LookupVerifyImageStatusAny(safename, sc.ImageSha256);
    if (!vs) {
      Logf("LookupVerifyImageStatusAny {} sha {} failed {}\n", safename, sc.ImageSha256, vs.error().text);
      lowerTo(pass.lowest, types::SwStateInitial);
      continue;
    }
    lowerTo(pass.lowest, vs->State);
    ss.State = vs->State;
    if (vs->State == types::SwStateFailed) {
      Warnf("Received error from imgcheck for {}: {}\n", safename, vs->LastErr);
      ss.Error = types::CutCopiedText(vs->LastErr, types::kMaxCopiedEntryError);
      ss.ErrorTime = vs->LastErrTime;
      pass.AddFailure("imgcheck", ss.Error, vs->LastErrTime);
    } else if (std::string location = kVerifiedDir + vs->Safename; fitsFileLocation(location, uuidStr)) {
      ss.ActiveFileLocation = std::move(location);
      Logf("Update SSL ActiveFileLocation for {}: {}\n", uuidStr, ss.ActiveFileLocation);
    }
    pass.changed = true;
  }
  return pass;
}

// EID pass: keymint is asked for every overlay's EID in every call that gets here (only the
// first writes anything), and each identity it made is copied into the status. The instance is
// installed once every overlay has its EID; until then it stays where the images brought it.
PassResult allocateEIDs(Agent& agent, const types::AppInstanceConfig& config, types::AppInstanceStatus& status) {
  const size_t overlays = sizeOf(config.OverlayNetworkList);
  for (size_t k = 0; k < overlays; ++k) {
    agent.identity.MaybeAddEIDConfig(config.UUIDandVersion, config.DisplayName, (*config.OverlayNetworkList)[k]);
  }
  PassResult pass;
  for (size_t k = 0; k < overlays; ++k) {
    const types::EIDOverlayConfig& ec = (*config.OverlayNetworkList)[k];
    const std::string key = types::EidKey(config.UUIDandVersion.UUID, ec.IID);
    const types::EIDStatus* es = agent.identity.LookupEIDStatus(config.UUIDandVersion, ec.IID);
    if (es == nullptr) {
      Logf("LookupEIDStatus {} failed {}\n", key, "No EIDStatus");
      pass.waiting = true;
      continue;
    }
    // An identity larger than what the config gave plus the room for what keymint makes would
    // push the status past what its readers accept: it is not taken, and the instance waits.
    const types::EIDStatusDetails& identity = *es;
    const size_t size = encodedSize(identity);
    const size_t room = encodedSize(givenIdentityOf(ec)) + kStatusRoomPerOverlay;
    if (size > room) {
      Warnf("Refusing EIDStatus {}: its identity of {} bytes exceeds the room of {} bytes by {}\n", key, size, room,
            size - room);
      pass.waiting = true;
      continue;
    }
    // The whole entry is replaced through the shared pointer, so it stays in the stored status.
    *(*status.EIDList)[k] = identity;
    if (es->EID.present()) {
      Logf("Found EID {} for {}\n", es->EID.String(), key);
      pass.changed = true;
    } else {
      Logf("Missing EID for {}\n", key);
      pass.waiting = true;
    }
  }
  pass.lowest = pass.waiting ? status.State : types::SwStateInstalled;
  return pass;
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
  bool changed = false;
  const auto passed = [&](const PassResult& pass, const PassGoal& goal) {
    changed = changed || pass.changed;
    return fold(pass, goal, uuidStr, status);
  };
  if (!passed(fetchImages(agent, uuidStr, config, status), kDownloads)) return {changed, false};
  if (!passed(checkImages(agent, uuidStr, config, status), kVerifications)) return {changed, false};
  if (!passed(allocateEIDs(agent, config, status), kEIDAllocations)) return {changed, false};
  Logf("doInstall done for {}\n", uuidStr);
  return {true, true};
}

}  // namespace appsteward
