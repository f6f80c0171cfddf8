// What vmrunner keeps of each domain it runs, so that a restarted vmrunner finds the domain's
// process again instead of starting a second one: below kDomainsDir one directory per domain
// key, whose "process" file names the process (pid, start time, boot) and the config it runs.
// Everything else of the domain lives in the same directory, so removing it leaves nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "types/domaintypes.h"
#include "types/result.h"

namespace devkit {

inline const std::string kDomainsDir = "/var/run/vmrunner/domains";
// What runs a domain: vmrunner's placeholder process, or QEMU.
inline constexpr const char* kPlaceholderKind = "placeholder";
inline constexpr const char* kGuestKind = "qemu";

struct SavedDomain {
  std::string key;
  pid_t pid = 0;
  uint64_t startTime = 0;  // as /proc/<pid>/stat gives it
  std::string kind;        // kPlaceholderKind or kGuestKind
  types::DomainConfig config;
};

// The directory of one domain; the caller checks that `key` is one path element.
std::string DomainDirFor(const std::string& key);

// Records the domain's process, creating its directory when missing.
types::Status SaveDomain(const SavedDomain& domain);

// The domains an earlier run recorded in this boot. A record that cannot be read, or that an
// earlier boot left, is logged and its directory removed.
std::vector<SavedDomain> LoadSavedDomains();

// Removes the record of the domain's process: the domain has ended, what else its directory
// holds (its console) stays until the domain goes.
void ForgetProcess(const std::string& key);
// Removes the domain's directory and all it holds; one already gone is fine.
void ForgetDomain(const std::string& key);

}  // namespace devkit
