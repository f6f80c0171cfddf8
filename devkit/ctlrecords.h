// What stewardctl reads and writes: appsteward's config and status records and the status
// records of keymint, netweaver and vmrunner for one instance; checks of a config before it is
// submitted; and the small views of records that the output needs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "types/appinstancetypes.h"
#include "types/domaintypes.h"
#include "types/eidtypes.h"
#include "types/networktypes.h"
#include "types/result.h"

namespace devkit::ctl {

inline const std::string kConfigDir = "/var/tmp/appsteward/config";
inline const std::string kStatusDir = "/var/run/appsteward/status";
inline const std::string kKeymintStatusDir = "/var/run/keymint/status";
inline const std::string kNetweaverStatusDir = "/var/run/netweaver/status";
inline const std::string kVmrunnerStatusDir = "/var/run/vmrunner/status";

// One instance as the operator sees it: its submitted config, its published status, and the
// records that netweaver and vmrunner publish for it.
struct Instance {
  std::string uuid;
  std::optional<types::AppInstanceConfig> config;
  std::optional<types::AppInstanceStatus> status;
  std::optional<types::AppNetworkStatus> network;
  std::optional<types::DomainStatus> domain;
};

// Every instance that has a config or a status, ordered by UUID text.
std::vector<Instance> ReadInstances();
std::optional<Instance> ReadInstance(const std::string& uuid);

template <class T>
std::optional<T> ReadRecord(const std::string& path);

std::vector<types::EIDStatus> ReadEids();

// Problems that would keep the config from being served; empty when it is fit to submit.
std::vector<std::string> CheckConfig(const types::AppInstanceConfig& config);

// Writes the config into appsteward's config directory by atomic replacement. Refuses a config
// that reuses the version of the one there with other content (appsteward would ignore it).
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
