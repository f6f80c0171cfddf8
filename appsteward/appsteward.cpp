// Start-up, restart chain, config handlers and the main loop of appsteward.
#include "appsteward/appsteward.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "appsteward/derivedrecords.h"
#include "appsteward/fixeddirs.h"
#include "types/agentlock.h"
#include "types/dirs.h"
#include "types/instancebounds.h"
#include "types/json.h"
#include "types/log.h"
#include "types/recordfile.h"
#include "watch/eventloop.h"
#include "watch/handleconfigstatus.h"
#include "watch/waitforfile.h"
#include "watch/watchconfigstatus.h"

#ifndef BUILD_VERSION
#define BUILD_VERSION "unknown"
#endif

namespace appsteward {

using types::log::Logf;
using types::log::Printf;

namespace {

// Our run directory, the status directory's parent: it holds the lock that keeps us one copy.
constexpr char kRunDir[] = "/var/run/appsteward";

// Room per overlay in the network config for the EID and its signature.
constexpr size_t kNetworkRoomPerOverlay = 1024;
// Room a sibling's config needs beyond the parts of the instance config it copies: its key,
// its directories and the instance's own fields.
constexpr size_t kSiblingRecordRoom = 64 * 1024;
// A refused config's status keeps a display name up to this length.
constexpr size_t kMaxRefusedDisplayName = 1024;

size_t sizeOf(const auto& list) { return list ? list->size() : 0; }

// The largest config a sibling gets for the instance, from the parts of the config it copies:
// the fetcher and imgcheck configs copy fields of one image and add the safe name made of its
// URL and digest,
// an EIDConfig copies the identity part of one overlay, the domain config the guest's resources and every image.
size_t largestSiblingRecord(const types::AppInstanceConfig& config) {
  const size_t name = encodedSize(config.DisplayName);
  size_t images = 0;
  size_t largest = 0;
  if (config.StorageConfigList) {
    for (const types::StorageConfig& sc : *config.StorageConfigList) {
      const size_t one = encodedSize(sc);
      images += one;
      largest = std::max(largest, one + encodedSize(sc.DownloadURL) + encodedSize(sc.ImageSha256));
    }
  }
  if (config.OverlayNetworkList) {
    for (const types::EIDOverlayConfig& ol : *config.OverlayNetworkList) {
      largest = std::max(largest, encodedSize(static_cast<const types::EIDConfigDetails&>(ol)) + name);
    }
  }
  largest = std::max(largest, encodedSize(config.FixedResources) + images + name);
  return largest + kSiblingRecordRoom;
}

// Why the instance cannot be served: a list over its bound, or a record derived from the config
// (its status, the network config for netweaver) that would not fit the read bound of its
// readers. Empty when it can be served.
std::string derivedRecordsRefusal(const types::AppInstanceConfig& config);

std::string refusalOf(const types::AppInstanceConfig& config) {
  if (types::Status bounds = types::CheckInstanceConfigBounds(config); !bounds) return bounds.error().text;
  // Building the derived records is the largest allocation a config costs, and nothing has
  // changed yet: a failure here refuses this config and leaves the agent serving the others.
  try {
    return derivedRecordsRefusal(config);
  } catch (const std::bad_alloc&) {
    return "not enough memory to build its records";
  }
}

std::string derivedRecordsRefusal(const types::AppInstanceConfig& config) {
  types::AppInstanceStatus status = newStatusFrom(config);
  // The identity an overlay gives is copied back into the status by keymint and then by us.
  for (size_t k = 0; k < sizeOf(status.EIDList); ++k) {
    *(*status.EIDList)[k] = givenIdentityOf((*config.OverlayNetworkList)[k]);
  }
  const size_t statusSize = status.EncodeJson().size() + kStatusRoom +
                            kStatusRoomPerImage * sizeOf(config.StorageConfigList) +
                            kStatusRoomPerOverlay * sizeOf(config.OverlayNetworkList);
  if (statusSize > types::kMaxRecordFileSize) {
    return fmt::format("its status would take {} bytes, more than the limit of {}", statusSize,
                       types::kMaxRecordFileSize);
  }
  const size_t networkSize = buildAppNetworkConfig(config, status).EncodeJson().size() +
                             kNetworkRoomPerOverlay * sizeOf(config.OverlayNetworkList);
  if (networkSize > types::kMaxRecordFileSize) {
    return fmt::format("its network config would take {} bytes, more than the limit of {}", networkSize,
                       types::kMaxRecordFileSize);
  }
  if (const size_t sibling = largestSiblingRecord(config); sibling > types::kMaxRecordFileSize) {
    return fmt::format("a config for a sibling agent would take {} bytes, more than the limit of {}", sibling,
                       types::kMaxRecordFileSize);
  }
  return {};
}

// False for a config that cannot be served: logged, and the error put into the instance's
// status. A held instance keeps what it has; a new one gets a failed status without entries,
// which deleting the config removes.
// `fromFile`: the status file read with the config, taken over first when the store has not met
// the instance yet, so that what it records of the siblings is kept.
bool servable(Agent& agent, const types::AppInstanceConfig& config, const types::AppInstanceStatus* fromFile) {
  const std::string refusal = refusalOf(config);
  if (refusal.empty()) return true;
  const std::string key = config.Key();
  Logf("Refusing config {}: {}\n", key, refusal);
  if (fromFile != nullptr) agent.store.adoptStatus(key, *fromFile);
  types::AppInstanceStatus status;
  if (const types::AppInstanceStatus* held = agent.store.LookupStatus(key); held != nullptr) {
    status = *held;
  } else {
    status.UUIDandVersion = config.UUIDandVersion;
    if (config.DisplayName.size() <= kMaxRefusedDisplayName) status.DisplayName = config.DisplayName;
    status.StorageStatusList.emplace();
    status.EIDList.emplace();
    status.State = types::SwStateFailed;
    agent.store.adoptStatus(key, status);
  }
  status.Error = "config refused: " + refusal;
  status.ErrorTime = types::Time::Now();
  writeAppInstanceStatus(status, StatusFilename(key));
  return false;
}

}  // namespace

void handleCreate(Agent& agent, const std::string& /*statusFilename*/, types::KelConfig& configArg) {
  auto* config = dynamic_cast<types::AppInstanceConfig*>(&configArg);
  if (config == nullptr) types::log::Fatalf("Can only handle AppInstanceConfig");
  if (!servable(agent, *config, nullptr)) return;
  Logf("handleCreate({}) for {}\n", config->UUIDandVersion, config->DisplayName);
  agent.store.addOrUpdateConfig(config->Key(), *config);
  Logf("handleCreate done for {}\n", config->DisplayName);
}

void handleModify(Agent& agent, const std::string& statusFilename, types::KelConfig& configArg,
                  types::KelStatus& statusArg) {
  auto* config = dynamic_cast<types::AppInstanceConfig*>(&configArg);
  if (config == nullptr) types::log::Fatalf("Can only handle AppInstanceConfig");
  auto* status = dynamic_cast<types::AppInstanceStatus*>(&statusArg);
  if (status == nullptr) types::log::Fatalf("Can only handle AppInstanceStatus");
  if (!servable(agent, *config, status)) return;
  Logf("handleModify({}) for {}\n", config->UUIDandVersion, config->DisplayName);
  const std::string key = config->Key();
  if (config->UUIDandVersion.Version == status->UUIDandVersion.Version) {
    Printf("Same version {} for {}\n", config->UUIDandVersion.Version, statusFilename);
    // After a restart the store has not met the instance yet: take over its status and keep
    // managing it under the config.
    if (!agent.store.HoldsConfig(key)) {
      agent.store.adoptStatus(key, *status);
      agent.store.addOrUpdateConfig(key, *config);
      Logf("handleModify done for {}\n", config->DisplayName);
    }
    return;
  }
  // A status of an earlier run is taken over first, so the new config applies to what it holds.
  agent.store.adoptStatus(key, *status);
  status->UUIDandVersion = config->UUIDandVersion;
  writeAppInstanceStatus(*status, statusFilename);
  agent.store.addOrUpdateConfig(key, *config);
  Logf("handleModify done for {}\n", config->DisplayName);
}

void handleDelete(Agent& agent, const std::string& statusFilename, types::KelStatus& statusArg) {
  auto* status = dynamic_cast<types::AppInstanceStatus*>(&statusArg);
  if (status == nullptr) types::log::Fatalf("Can only handle AppInstanceStatus");
  Logf("handleDelete({}) for {}\n", status->UUIDandVersion, status->DisplayName);
  writeAppInstanceStatus(*status, statusFilename);
  // A status of an earlier run whose config went while the agent was down is taken apart.
  agent.store.adoptStatus(status->Key(), *status);
  agent.store.removeConfig(status->Key());
  Logf("handleDelete done for {}\n", status->DisplayName);
}

void handleConfigRestart(Agent& agent, bool done) {
  Logf("handleConfigRestart({})\n", done);
  if (!done) return;
  agent.configRestarted = true;
  if (agent.imgcheckRestarted) watch::SignalRestart("keymint");
}

void handleImgcheckRestarted(Agent& agent, bool done) {
  Logf("handleImgcheckRestarted({})\n", done);
  if (!done) return;
  agent.imgcheckRestarted = true;
  if (agent.configRestarted) watch::SignalRestart("keymint");
}

void handleKeymintRestarted(bool done) {
  Logf("handleKeymintRestarted({})\n", done);
  if (done) watch::SignalRestart("netweaver");
}

void handleNetweaverRestarted(bool done) {
  Logf("handleNetweaverRestarted({})\n", done);
  if (done) watch::SignalRestart("vmrunner");
}

namespace {

// The seven input directories, in the order of the dispatch table.
enum Input : size_t { kFetcher, kImgcheck, kKeymint, kNetweaver, kVmrunner, kConfig, kDeviceStatus, kInputs };

// Serves one change line of one input with a fresh empty record and that input's handlers.
class Dispatcher {
 public:
  explicit Dispatcher(Agent& agent) : agent_(agent) {}

  void Dispatch(size_t input, const std::string& line) {
    switch (input) {
      case kFetcher: {
        types::FetcherStatus status;
        watch::HandleStatusEvent(line, kFetcherStatusDir, status, fetcherModify_, fetcherDelete_, nullptr);
        break;
      }
      case kImgcheck: {
        types::VerifyImageStatus status;
        watch::HandleStatusEvent(line, kImgcheckStatusDir, status, imgcheckModify_, imgcheckDelete_,
                                 &imgcheckRestarted_);
        break;
      }
      case kKeymint: {
        types::EIDStatus status;
        watch::HandleStatusEvent(line, kKeymintStatusDir, status, eidModify_, eidDelete_, &keymintRestarted_);
        break;
      }
      case kNetweaver: {
        types::AppNetworkStatus status;
        watch::HandleStatusEvent(line, kNetweaverStatusDir, status, networkModify_, networkDelete_,
                                 &netweaverRestarted_);
        break;
      }
      case kVmrunner: {
        types::DomainStatus status;
        watch::HandleStatusEvent(line, kVmrunnerStatusDir, status, domainModify_, domainDelete_, nullptr);
        break;
      }
      case kConfig: {
        types::AppInstanceConfig config;
        types::AppInstanceStatus status;
        watch::HandleConfigStatusEvent(line, kConfigDir, kStatusDir, config, status, create_, modify_, delete_,
                                       &configRestart_);
        break;
      }
      case kDeviceStatus: {
        types::DeviceNetworkStatus status;
        watch::HandleStatusEvent(line, kDeviceNetworkStatusDir, status, dnsModify_, dnsDelete_, nullptr);
        break;
      }
      default:
        break;
    }
  }

 private:
  Agent& agent_;
  const watch::statusCreateHandler fetcherModify_ = [this](const std::string& k, types::Record& r) {
    agent_.fetcher.handleFetcherStatusModify(k, r);
  };
  const watch::statusDeleteHandler fetcherDelete_ = [this](const std::string& k) {
    agent_.fetcher.handleFetcherStatusDelete(k);
  };
  const watch::statusCreateHandler imgcheckModify_ = [this](const std::string& k, types::Record& r) {
    agent_.imgcheck.handleVerifyImageStatusModify(k, r);
  };
  const watch::statusDeleteHandler imgcheckDelete_ = [this](const std::string& k) {
    agent_.imgcheck.handleVerifyImageStatusDelete(k);
  };
  const watch::StatusRestartHandler imgcheckRestarted_ = [this](bool done) { handleImgcheckRestarted(agent_, done); };
  const watch::statusCreateHandler eidModify_ = [this](const std::string& k, types::Record& r) {
    agent_.identity.handleEIDStatusModify(k, r);
  };
  const watch::statusDeleteHandler eidDelete_ = [this](const std::string& k) {
    agent_.identity.handleEIDStatusDelete(k);
  };
  const watch::StatusRestartHandler keymintRestarted_ = [](bool done) { handleKeymintRestarted(done); };
  const watch::statusCreateHandler networkModify_ = [this](const std::string& k, types::Record& r) {
    agent_.network.handleAppNetworkStatusModify(k, r);
  };
  const watch::statusDeleteHandler networkDelete_ = [this](const std::string& k) {
    agent_.network.handleAppNetworkStatusDelete(k);
  };
  const watch::StatusRestartHandler netweaverRestarted_ = [](bool done) { handleNetweaverRestarted(done); };
  const watch::statusCreateHandler domainModify_ = [this](const std::string& k, types::Record& r) {
    agent_.domain.handleDomainStatusModify(k, r);
  };
  const watch::statusDeleteHandler domainDelete_ = [this](const std::string& k) {
    agent_.domain.handleDomainStatusDelete(k);
  };
  const watch::configCreateHandler create_ = [this](const std::string& f, types::KelConfig& c) {
    handleCreate(agent_, f, c);
  };
  const watch::configModifyHandler modify_ = [this](const std::string& f, types::KelConfig& c, types::KelStatus& s) {
    handleModify(agent_, f, c, s);
  };
  const watch::configDeleteHandler delete_ = [this](const std::string& f, types::KelStatus& s) {
    handleDelete(agent_, f, s);
  };
  const watch::ConfigRestartHandler configRestart_ = [this](bool done) { handleConfigRestart(agent_, done); };
  const watch::statusCreateHandler dnsModify_ = [this](const std::string& k, types::Record& r) {
    agent_.fetcher.handleDNSModify(k, r);
  };
  const watch::statusDeleteHandler dnsDelete_ = [this](const std::string& k) { agent_.fetcher.handleDNSDelete(k); };
};

// cfgcourier's directories are its own, not ours to refuse: its stale marker is left (with a line)
// when they cannot be trusted, so that a planted link cannot make us remove a file elsewhere.
void cleanupCfgcourierRestart() {
  for (const char* dir : {kCfgcourierBaseDir, kCfgcourierConfigDir}) {
    if (!types::PathExists(dir)) continue;
    if (types::Status s = types::CheckTrustedDirectory(dir); !s) {
      Logf("Leaving the restart marker of cfgcourier: {}\n", s.error().text);
      return;
    }
  }
  watch::CleanupRestart("cfgcourier");
}

// Before any watcher starts: our directories created (or checked when present), then the stale
// restart markers and temporary files of an earlier run removed. The checks come first so that
// a planted link cannot make us remove a marker elsewhere.
void prepareDirectories() {
  for (const char* dir : kOwnedDirs) {
    types::Status s = types::PrepareDirectory(dir, true);
    if (!s) types::log::Fatalf("{}", s.error().text);
  }
  // netweaver's device status directory is not ours to create, but is checked like ours.
  if (types::PathExists(kDeviceNetworkStatusDir)) {
    types::Status s = types::CheckTrustedDirectory(kDeviceNetworkStatusDir);
    if (!s) types::log::Fatalf("{}", s.error().text);
  }
  watch::CleanupRestarted("appsteward");
  for (const char* agent : {"fetcher", "imgcheck", "keymint", "netweaver", "vmrunner"}) watch::CleanupRestart(agent);
  cleanupCfgcourierRestart();
  for (const char* dir : kWrittenDirs) types::RemoveStaleTemporaries(dir, kWriterName);
}

}  // namespace

int Main() {
  types::StartAgentGuard(kWriterName, kRunDir);
  types::NoteFixedUmask();
  Logf("Starting appsteward\n");
  prepareDirectories();
  watch::SignalRestart("appsteward");

  std::array<std::unique_ptr<watch::LineSource>, kInputs> sources;
  sources[kImgcheck] = watch::WatchStatus(kImgcheckStatusDir);
  sources[kFetcher] = watch::WatchStatus(kFetcherStatusDir);
  sources[kKeymint] = watch::WatchStatus(kKeymintStatusDir);
  sources[kNetweaver] = watch::WatchStatus(kNetweaverStatusDir);
  sources[kVmrunner] = watch::WatchStatus(kVmrunnerStatusDir);
  sources[kConfig] = watch::WatchConfigStatus(kConfigDir, kStatusDir);
  sources[kDeviceStatus] = watch::WatchStatus(kDeviceNetworkStatusDir);

  Agent agent;
  agent.ReadBackConfigs();
  Dispatcher dispatcher(agent);
  // A watcher's "R done" ends its first scan. The config input waits for the first scans of
  // every sibling status directory: its deletion pass must see what the siblings still hold.
  // The loop serves imgcheck alone first, then every sibling, then the config input too.
  watch::EventLoop loop;
  loop.Add(*sources[kImgcheck], kImgcheck);
  std::array<bool, kInputs> scanned{};
  Logf("Handling initial imgcheck Status\n");
  while (!agent.imgcheckRestarted) {
    std::optional<watch::EventLoop::Taken> taken = loop.Next();
    if (!taken) return 1;
    if (taken->line == "R done") scanned[kImgcheck] = true;
    dispatcher.Dispatch(kImgcheck, taken->line);
    if (agent.imgcheckRestarted) Logf("Imgcheck reported restarted\n");
  }

  Logf("Handling all inputs\n");
  for (size_t input : {kFetcher, kKeymint, kNetweaver, kVmrunner, kDeviceStatus}) loop.Add(*sources[input], input);
  bool siblingsScanned = false;
  bool released = false;
  for (;;) {
    std::optional<watch::EventLoop::Taken> taken = loop.Next();
    if (!taken) return 1;
    const size_t input = taken->id;
    dispatcher.Dispatch(input, taken->line);
    if (taken->line != "R done") continue;
    scanned[input] = true;
    if (!siblingsScanned) {
      siblingsScanned = scanned[kFetcher] && scanned[kImgcheck] && scanned[kKeymint] && scanned[kNetweaver] &&
                        scanned[kVmrunner] && scanned[kDeviceStatus];
      if (siblingsScanned) {
        Logf("Sibling status scans done; handling config\n");
        loop.Add(*sources[kConfig], kConfig);
      }
    }
    if (input == kConfig && !released) {
      released = true;
      agent.ReleaseUnclaimed();
    }
  }
}

}  // namespace appsteward
