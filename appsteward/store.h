// The instance store: the accepted AppInstanceConfig and the published AppInstanceStatus of every
// instance (the log calls the two maps "AIC" and "AIS"), the single place where an instance is
// handed to the install machine (doUpdate) or the removal machine (doRemove) and where the status
// that step gives is stored and written. Beside the two maps it keeps indexes from an image's safe
// name to the instances that use it, so a sibling status change costs the same however many
// instances there are.
#pragma once

#include "types/metrics.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "types/appinstancetypes.h"

namespace appsteward {

struct Agent;

// "/var/run/appsteward/status/<uuid>.json"
std::string StatusFilename(const std::string& uuidStr);

// Writes one status file by atomic replacement; a failure is fatal.
void writeAppInstanceStatus(const types::AppInstanceStatus& status, const std::string& statusFilename);

// Whether a file location a sibling gives fits the room a status entry keeps for it; logged when
// not. A cut location would name another file, so a longer one is not taken.
bool fitsFileLocation(const std::string& location, const std::string& uuidStr);

// `allErrors` followed by "<prefix>: <lasterr>\n\n".
std::string appendError(const std::string& allErrors, const std::string& prefix, const std::string& lasterr);

class Store {
 public:
  explicit Store(Agent& agent) : agent_(agent) {}

  void AddOrUpdateConfig(const std::string& uuidStr, types::AppInstanceConfig config);
  // The first time the store meets an instance whose status file exists (after a restart),
  // takes the status read from the file into the status map: its flags, EIDs and locations are the record
  // of what was asked of the siblings. Reference flags whose config is no longer held are
  // cleared. False when the status map already has the instance.
  // `fileText`: the bytes of the file the status was read from. Until this call's config is added
  // (AddOrUpdateConfig), a step that gives back the status with those very bytes leaves the file
  // as it is instead of writing it again (after a restart, the step of an activated instance
  // mostly ends where its status already is).
  bool AdoptStatus(const std::string& uuidStr, const types::AppInstanceStatus& fromFile,
                   std::optional<std::string> fileText = std::nullopt);
  bool HoldsConfig(const std::string& uuidStr) const { return LookupConfig(uuidStr) != nullptr; }
  // The store holds the instance, or a config or status file of it exists (one it could not
  // take in yet, such as a config that does not decode).
  bool KnowsInstance(const std::string& uuidStr) const;
  void RemoveConfig(const std::string& uuidStr);

  // Evaluates one instance again (doUpdate; the log calls it updateAIStatusUUID); whether that
  // changed and wrote its status.
  bool UpdateInstance(const std::string& uuidStr);
  // Drives the removal of one instance a step further (doRemove). An instance whose config is
  // still held is evaluated again instead: a sibling's deleted status never takes it apart.
  void RemoveInstance(const std::string& uuidStr);
  // The same for every instance with a storage entry for the image.
  void UpdateInstancesOfImage(const std::string& safename);
  void RemoveInstancesOfImage(const std::string& safename);

  const types::AppInstanceConfig* LookupConfig(const std::string& uuidStr) const;
  const types::AppInstanceStatus* LookupStatus(const std::string& uuidStr) const;
  // The instances whose status the store holds.
  size_t InstanceCount() const { return statuses_ ? statuses_->size() : 0; }
  // The instances' metrics: by state and activation, and those in error with the error's time.
  void Metrics(types::metrics::Exposition& out) const;

 private:
  void initMaps();
  // Writes the instance's status after a step, unless its bytes are those of the file adopted in
  // this same call.
  void writeStepStatus(const std::string& uuidStr, const types::AppInstanceStatus& status);
  void indexConfig(const std::string& uuidStr, const types::AppInstanceConfig& config);
  void unindexConfig(const std::string& uuidStr, const types::AppInstanceConfig& config);
  void indexStatus(const std::string& uuidStr, const types::AppInstanceStatus& status);
  void unindexStatus(const std::string& uuidStr, const types::AppInstanceStatus& status);

  Agent& agent_;
  std::optional<std::unordered_map<std::string, types::AppInstanceConfig>> configs_;
  std::optional<std::unordered_map<std::string, types::AppInstanceStatus>> statuses_;
  // Safe name of an image to the instances whose config or status lists it. The instances are
  // named by views of their keys in the two maps (map nodes do not move), so an index
  // entry costs no copy of the key; an instance leaves the index before it leaves its map.
  struct Users {
    std::set<std::string_view> configs;
    std::set<std::string_view> statuses;
  };
  std::unordered_map<std::string, Users> bySafename_;
  // The status file adopted by AdoptStatus and not rewritten since, with its bytes; kept until
  // the AddOrUpdateConfig that follows the adoption ends.
  struct AdoptedFile {
    std::string uuidStr;
    std::string text;
  };
  std::optional<AdoptedFile> adoptedFile_;
};

}  // namespace appsteward
