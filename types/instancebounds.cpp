// Checks an AppInstanceConfig against the bounds of its lists, the nested ones included.
#include "types/instancebounds.h"

#include <string>

namespace types {
namespace {

template <class T>
size_t sizeOf(const List<T>& list) {
  return list ? list->size() : 0;
}

// Counts every list entry and remembers the first list over its bound.
class Counter {
 public:
  template <class T>
  void Count(const List<T>& list, size_t bound, const char* what) {
    const size_t n = sizeOf(list);
    total_ += n;
    if (n > bound && first_.empty()) first_ = std::to_string(n) + " " + what + ", more than " + std::to_string(bound);
  }
  void CountAcls(const List<ACE>& acls) {
    Count(acls, kMaxAclEntries, "access rules");
    if (!acls) return;
    for (const ACE& ace : *acls) {
      Count(ace.Matches, kMaxAceEntries, "matches of an access rule");
      Count(ace.Actions, kMaxAceEntries, "actions of an access rule");
    }
  }
  Status Result() const {
    if (!first_.empty()) return Error{first_};
    if (total_ > kMaxInstanceConfigEntries) {
      return Error{std::to_string(total_) + " list entries in all, more than " +
                   std::to_string(kMaxInstanceConfigEntries)};
    }
    return {};
  }

 private:
  size_t total_ = 0;
  std::string first_;
};

}  // namespace

Status CheckInstanceConfigBounds(const AppInstanceConfig& config) {
  Counter c;
  c.Count(config.StorageConfigList, kMaxInstanceListEntries, "storage entries");
  c.Count(config.OverlayNetworkList, kMaxInstanceListEntries, "overlay networks");
  c.Count(config.UnderlayNetworkList, kMaxInstanceListEntries, "underlay networks");
  c.Count(config.FixedResources.DtDev, kMaxVmListEntries, "device tree devices");
  c.Count(config.FixedResources.IRQs, kMaxVmListEntries, "interrupts");
  c.Count(config.FixedResources.IOMem, kMaxVmListEntries, "memory ranges");
  if (config.StorageConfigList) {
    for (const StorageConfig& sc : *config.StorageConfigList) {
      c.Count(sc.CertificateChain, kMaxCertificateChain, "certificates of a storage entry");
    }
  }
  if (config.OverlayNetworkList) {
    for (const EIDOverlayConfig& ol : *config.OverlayNetworkList) {
      c.CountAcls(ol.ACLs);
      c.Count(ol.NameToEidList, kMaxNameToEidEntries, "names of an overlay");
      c.Count(ol.LispServers, kMaxLispServers, "map servers of an overlay");
      if (!ol.NameToEidList) continue;
      for (const NameToEid& name : *ol.NameToEidList) c.Count(name.EIDs, kMaxEidsPerName, "EIDs of a name");
    }
  }
  if (config.UnderlayNetworkList) {
    for (const UnderlayNetworkConfig& ul : *config.UnderlayNetworkList) c.CountAcls(ul.ACLs);
  }
  return c.Result();
}

}  // namespace types
