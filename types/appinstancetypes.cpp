// The deep copy of an instance status (its list entries are otherwise shared).
#include "types/appinstancetypes.h"

namespace types {

AppInstanceStatus DeepCopy(const AppInstanceStatus& status) {
  AppInstanceStatus copy = status;
  if (copy.StorageStatusList) {
    for (auto& e : *copy.StorageStatusList) e = std::make_shared<StorageStatus>(e ? *e : StorageStatus{});
  }
  if (copy.EIDList) {
    for (auto& e : *copy.EIDList) e = std::make_shared<EIDStatusDetails>(e ? *e : EIDStatusDetails{});
  }
  return copy;
}

}  // namespace types
