// What stewardctl reads and writes: appsteward's config and status records and the status
// records of keymint, netweaver and vmrunner for one instance; checks of a config before it is
// submitted; and the small views of records that the output needs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "types/appinstancetypes.h"
#include "types/domaintypes.h"
#include "types/eidtypes.h"
#include "types/imagetypes.h"
#include "types/networktypes.h"
#include "types/result.h"

namespace devkit::ctl {

inline const std::string kConfigDir = "/var/tmp/appsteward/config";
inline const std::string kStatusDir = "/var/run/appsteward/status";
inline const std::string kKeymintStatusDir = "/var/run/keymint/status";
inline const std::string kNetweaverStatusDir = "/var/run/netweaver/status";
inline const std::string kVmrunnerStatusDir = "/var/run/vmrunner/status";
inline const std::string kFetcherStatusDir = "/var/run/fetcher/status";

// Config files are read by the agents' user and by the operator.
inline constexpr mode_t kConfigFileMode = 0644;

// Which agent owns a directory, for messages.
inline const std::string kAppsteward = "appsteward";

// What fetcher publishes for one image, and when that status was written.
struct ImageFetch {
  std::optional<types::FetcherStatus> status;
  double writtenUnixSeconds = 0;
};

// One instance as the operator sees it: its submitted config, its published status, and the
// records that fetcher, netweaver and vmrunner publish for it.
struct Instance {
  std::string uuid;
  std::optional<types::AppInstanceConfig> config;
  std::string configError;      // the config file is there but cannot be read or decoded
  double configAgeSeconds = 0;  // since the config file was last written
  std::optional<types::AppInstanceStatus> status;
  std::string statusError;  // the status file is there but cannot be read or decoded
  std::optional<types::AppNetworkStatus> network;
  std::optional<types::DomainStatus> domain;
  std::vector<ImageFetch> fetches;  // one per entry of the status's StorageStatusList

  bool HasConfigFile() const { return config || !configError.empty(); }
  // The status answers the config as it stands: same UUID and Version.
  bool StatusIsCurrent() const { return config && status && status->UUIDandVersion == config->UUIDandVersion; }
};

// appsteward answers a new config within moments; a config older than this without a status of
// its version means that appsteward is not answering (stopped, stuck or not running).
inline constexpr double kAnswerWithinSeconds = 10;
bool AwaitsAnswer(const Instance& inst);  // the status does not (yet) answer the config
bool NotAnswering(const Instance& inst);  // ... and has not for kAnswerWithinSeconds
// "appsteward has not answered version 2 for 12 s (its status still shows version 1); is it running?"
std::string NotAnsweringText(const Instance& inst);

// Whether appsteward's directories can be read; the error says in the operator's terms why not
// (never started, permission denied).
types::Status CheckAgentDirectory(const std::string& dir, const std::string& agent);

// Every instance that has a config or a status, ordered by UUID text; an error when the
// directories cannot be read.
types::Result<std::vector<Instance>> ReadInstances();
// The instance, or nullopt when it has neither config nor status.
types::Result<std::optional<Instance>> ReadInstance(const std::string& uuid);

// The canonical UUID named by `arg`. A whole UUID in any accepted form names that instance.
// Otherwise `arg` must mean exactly one instance, as its DisplayName or as a prefix of its UUID
// text; where it means several (two names, two prefixes, or one's name and another's prefix)
// it is refused as ambiguous, naming each instance and how `arg` matched it.
types::Result<std::string> ResolveInstance(const std::string& arg);
// ResolveInstance's error when `arg` names no instance at all (rather than several).
std::string NoInstanceText(const std::string& arg);

template <class T>
std::optional<T> ReadRecord(const std::string& path);

types::Result<std::vector<types::EIDStatus>> ReadEids();

// Problems that would keep the config from being served; empty when it is fit to submit.
std::vector<std::string> CheckConfig(const types::AppInstanceConfig& config);

// What appsteward would refuse in `config` given the instance's published status: a storage
// list or overlay list other than the one the instance was created with. Empty when none.
std::string RefusedChange(const types::AppInstanceConfig& config, const types::AppInstanceStatus& status);

// What SubmitConfig would do, without writing: "applied", "unchanged", or the reason it refuses.
types::Result<std::string> PlanSubmit(const types::AppInstanceConfig& config);

// Writes the config into appsteward's config directory by atomic replacement. Refuses a config
// that reuses the version of the one there with other content (appsteward would ignore it) and
// one that changes what appsteward keeps from an instance's creation (RefusedChange).
// Gives "applied" or "unchanged".
types::Result<std::string> SubmitConfig(const types::AppInstanceConfig& config);

// Removes the instance's config; an error when there is none.
types::Status DeleteConfig(const std::string& uuid);

// "initial", "failed", "downloading", "downloaded", "verified", "installed".
std::string StateName(types::SwState state);

// The subject of the certificate in PEM text, or empty when there is none.
std::string CertificateSubject(const types::Bytes& pem);

// Copies without private keys or credentials, fit to print.
types::AppInstanceStatus WithoutSecrets(types::AppInstanceStatus status);
types::AppNetworkStatus WithoutSecrets(types::AppNetworkStatus status);

}  // namespace devkit::ctl
