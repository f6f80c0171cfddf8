// Checks an AppInstanceConfig against the bounds of its lists, the nested ones included.
#include "types/instancebounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "types/json.h"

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

namespace {

size_t encodedLength(std::string_view text) {
  std::string out;
  json_detail::AppendString(out, text);
  return out.size() - 2;
}

// Back from `n` to the start of the character that holds byte n (at most three bytes back:
// a longer run of continuation bytes is no valid UTF-8 and is cut anywhere).
size_t characterStart(std::string_view text, size_t n) {
  for (int back = 0; back < 3 && n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
       ++back) {
    --n;
  }
  return n;
}

}  // namespace

std::string CutCopiedText(std::string_view text, size_t bound) {
  if (text.size() <= bound / 6 || encodedLength(text) <= bound) return std::string(text);
  // The suffix at its longest, so that whatever start is kept, the whole fits.
  const size_t suffix = fmt::format(" ... ({} bytes more)", text.size()).size();
  // The longest start that fits, by halving: a longer start never encodes shorter.
  size_t fits = 0;
  size_t over = std::min(text.size(), bound) + 1;
  while (over - fits > 1) {
    const size_t mid = fits + (over - fits) / 2;
    if (encodedLength(text.substr(0, characterStart(text, mid))) + suffix <= bound) {
      fits = mid;
    } else {
      over = mid;
    }
  }
  const size_t kept = characterStart(text, fits);
  return fmt::format("{} ... ({} bytes more)", text.substr(0, kept), text.size() - kept);
}

}  // namespace types
