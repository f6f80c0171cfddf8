// handleModify and handleDelete: an allocated identity never changes. A modify only moves the
// status to the new config version, and only when the allocation request is the same; a delete
// removes the status file.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "keymint/keymint.h"
#include "types/log.h"
#include "types/recordfile.h"

namespace keymint {
namespace {

using types::log::Logf;

// Equal when all four fields are; an absent and an empty prefix differ.
bool sameAllocation(const types::EIDAllocation& a, const types::EIDAllocation& b) {
  return a.Allocate == b.Allocate && a.ExportPrivate == b.ExportPrivate &&
         a.AllocationPrefixLen == b.AllocationPrefixLen && a.AllocationPrefix == b.AllocationPrefix;
}

}  // namespace

void handleModify(const std::string& statusFilename, types::EIDConfig& config, types::EIDStatus& status) {
  Logf("handleModify({},{}) for {}\n", config.UUIDandVersion, config.IID, config.DisplayName);

  if (config.UUIDandVersion.Version == status.UUIDandVersion.Version) {
    types::log::Printf("Same version {} for {}\n", config.UUIDandVersion.Version, statusFilename);
    return;
  }
  if (!sameAllocation(config, status)) {
    Logf("handleModify({},{}) EIDAllocation changed for {}\n", config.UUIDandVersion, config.IID, config.DisplayName);
    return;
  }
  status.PendingModify = true;
  writeEIDStatus(status, statusFilename);
  status.PendingModify = false;
  status.UUIDandVersion = config.UUIDandVersion;
  writeEIDStatus(status, statusFilename);
  Logf("handleModify done for {}\n", config.DisplayName);
}

void handleDelete(const std::string& statusFilename, types::EIDStatus& status) {
  Logf("handleDelete({},{}) for {}\n", status.UUIDandVersion, status.IID, status.DisplayName);
  if (int err = types::RemoveRecordFile(statusFilename); err != 0) {
    Logf("{}", types::SysErrorText("remove", statusFilename, err));
  }
  Logf("handleDelete done for {}\n", status.DisplayName);
}

}  // namespace keymint
