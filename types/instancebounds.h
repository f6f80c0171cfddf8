// Bounds on what one AppInstanceConfig may hold. Each list entry becomes status entries, sibling
// records and map entries: without bounds a config under the read bound costs hundreds of times
// its size in memory and makes records larger than their readers accept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "types/appinstancetypes.h"
#include "types/result.h"

namespace types {

// Images, overlay networks and underlay networks of one instance.
inline constexpr size_t kMaxInstanceListEntries = 1024;
// Access rules of one overlay or underlay network, and matches or actions of one rule.
inline constexpr size_t kMaxAclEntries = 1024;
inline constexpr size_t kMaxAceEntries = 64;
// Names of one overlay's name table, and EIDs of one name.
inline constexpr size_t kMaxNameToEidEntries = 4096;
inline constexpr size_t kMaxEidsPerName = 64;
// Map servers of one overlay.
inline constexpr size_t kMaxLispServers = 64;
// Certificates of one image's chain.
inline constexpr size_t kMaxCertificateChain = 64;
// Device tree devices, interrupts and memory ranges of the guest.
inline constexpr size_t kMaxVmListEntries = 1024;
// Entries of all lists of one config together, nested ones included.
inline constexpr size_t kMaxInstanceConfigEntries = 65536;

// Texts appsteward copies from its siblings' records into an instance's status, in bytes of
// their JSON form without the quotes (an escape takes up to six bytes per byte copied). They
// must fit the room appsteward/derivedrecords.h reserves for them: an entry's error and its
// file location within the room per image, the instance's error within the room of the status.
inline constexpr size_t kMaxCopiedEntryError = 512;
inline constexpr size_t kMaxCopiedFileLocation = 352;
inline constexpr size_t kMaxInstanceError = 30 * 1024;

// `text` as it is when its JSON form (quotes excluded) takes at most `bound` bytes. Otherwise
// its longest start that fits, cut on a UTF-8 character boundary, with " ... (N bytes more)"
// saying how many bytes were cut; the result, suffix included, still fits `bound`.
std::string CutCopiedText(std::string_view text, size_t bound);

// The first bound the config exceeds, as "<count> <what>, more than <bound>", or success.
Status CheckInstanceConfigBounds(const AppInstanceConfig& config);

}  // namespace types
