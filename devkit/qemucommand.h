// The QEMU command line of a guest domain, made from its DomainConfig: the emulator of this
// architecture, the accelerator vmrunner chose at start, kernel, ramdisk, device tree, memory,
// processors, one drive per disk, the serial console and the control (QMP) socket on descriptors
// vmrunner passes, and no network device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "types/domaintypes.h"
#include "types/result.h"

namespace devkit {

// Memory is given in KiB; a domain that gives none gets kDefaultGuestMemoryMiB.
inline constexpr int64_t kDefaultGuestMemoryMiB = 256;
// The most memory and processors one guest may ask for.
inline constexpr int64_t kMaxGuestMemoryMiB = 1024 * 1024;
inline constexpr int64_t kMaxGuestCpus = 255;

// What differs between the architectures vmrunner runs guests on.
struct QemuTarget {
  std::string emulator;  // the system emulator's path
  std::string machine;
  std::string consoleDevice;  // the serial console's name in the guest ("ttyS0")
  bool takesDeviceTree = false;
  std::string kvmCpu, tcgCpu;  // -cpu under each accelerator; empty: the machine's default
};
// The target of the architecture vmrunner was built for.
const QemuTarget& ThisQemuTarget();

// Where the guest's pieces come from. The descriptors are those the QEMU process gets: a listening
// socket for the serial console and one for QMP.
struct QemuGuest {
  std::string name;                    // the domain's name, which QEMU's process and guest are named after
  std::string accelerator;             // "kvm" or "tcg"
  std::vector<std::string> diskFiles;  // one per DiskConfigList entry
  int consoleFd = 3;
  int qmpFd = 4;
};

// The arguments after the emulator's path; an error for a domain that cannot be run as asked.
types::Result<std::vector<std::string>> QemuArguments(const types::DomainConfig& config, const QemuGuest& guest,
                                                      const QemuTarget& target = ThisQemuTarget());

}  // namespace devkit
