// Building a guest's QEMU arguments.
#include "devkit/qemucommand.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace devkit {
namespace {

// The disk formats a guest's drive may have. The format is always given to QEMU, never guessed
// from the image's content: a raw image that looks like another format must stay raw.
constexpr std::array<std::string_view, 6> kDiskFormats{"raw", "qcow2", "qcow", "vmdk", "vhdx", "vdi"};

// QEMU's option syntax gives ',' a meaning: a comma inside a value is written twice.
std::string optionValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// KiB, rounded up to MiB.
types::Result<int64_t> memoryMiB(int64_t kib) {
  if (kib < 0) return types::Error{"Memory " + std::to_string(kib) + " is negative"};
  if (kib == 0) return kDefaultGuestMemoryMiB;
  int64_t mib = kib / 1024 + (kib % 1024 != 0 ? 1 : 0);
  if (mib > kMaxGuestMemoryMiB) {
    return types::Error{"Memory " + std::to_string(kib) + " KiB exceeds the limit of " +
                        std::to_string(kMaxGuestMemoryMiB) + " MiB by " + std::to_string(mib - kMaxGuestMemoryMiB) +
                        " MiB"};
  }
  return mib;
}

types::Result<std::string> cpus(int64_t vcpus, int64_t maxCpus) {
  for (auto [field, n] : {std::pair{"VCpus", vcpus}, std::pair{"MaxCpus", maxCpus}}) {
    if (n < 0) return types::Error{std::string(field) + " " + std::to_string(n) + " is negative"};
    if (n > kMaxGuestCpus) {
      return types::Error{std::string(field) + " " + std::to_string(n) + " exceeds the limit of " +
                          std::to_string(kMaxGuestCpus) + " by " + std::to_string(n - kMaxGuestCpus)};
    }
  }
  int64_t n = std::max<int64_t>(vcpus, 1);
  std::string smp = "cpus=" + std::to_string(n);
  if (maxCpus > n) smp += ",maxcpus=" + std::to_string(maxCpus);
  return smp;
}

// TCG's translated code lives in two mappings of one memory file, one writable and one executable,
// so that it runs where no memory may be writable and executable at once (the service's
// MemoryDenyWriteExecute=).
std::string accelOption(const std::string& accelerator) {
  return accelerator == "tcg" ? "tcg,split-wx=on" : accelerator;
}

}  // namespace

const QemuTarget& ThisQemuTarget() {
#if defined(__x86_64__)
  static const QemuTarget target{"/usr/bin/qemu-system-x86_64", "q35", "ttyS0", false, "host", ""};
#elif defined(__aarch64__)
  static const QemuTarget target{"/usr/bin/qemu-system-aarch64", "virt", "ttyAMA0", true, "host", "max"};
#elif defined(__arm__)
  static const QemuTarget target{"/usr/bin/qemu-system-arm", "virt", "ttyAMA0", true, "host", "cortex-a15"};
#else
#error "no QEMU target for this architecture"
#endif
  return target;
}

types::Result<std::vector<std::string>> QemuArguments(const types::DomainConfig& config, const QemuGuest& guest,
                                                      const QemuTarget& target) {
  const size_t disks = config.DiskConfigList ? config.DiskConfigList->size() : 0;
  if (config.Kernel.empty() && disks == 0) return types::Error{"nothing to boot: no Kernel and no disk"};
  if (guest.diskFiles.size() != disks) return types::Error{"a disk has no file"};
  types::Result<int64_t> mib = memoryMiB(config.Memory);
  if (!mib) return mib.error();
  types::Result<std::string> smp = cpus(config.VCpus, config.MaxCpus);
  if (!smp) return smp.error();

  const std::string comm = ("dom-" + guest.name).substr(0, 15);
  std::vector<std::string> args{"-name",       "guest=" + optionValue(guest.name) + ",process=" + optionValue(comm),
                                "-machine",    target.machine,
                                "-accel",      accelOption(guest.accelerator),
                                "-nodefaults", "-no-user-config",
                                "-display",    "none",
                                "-nic",        "none",
                                "-m",          std::to_string(*mib),
                                "-smp",        *smp};
  const std::string& cpu = guest.accelerator == "kvm" ? target.kvmCpu : target.tcgCpu;
  if (!cpu.empty()) args.insert(args.end(), {"-cpu", cpu});
  // QEMU's own sandbox: no new privileges, no programs started, no obsolete calls.
  args.insert(args.end(), {"-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"});
  args.insert(args.end(), {"-chardev", "socket,id=console,fd=" + std::to_string(guest.consoleFd) + ",server=on,wait=on",
                           "-serial", "chardev:console"});
  args.insert(args.end(), {"-chardev", "socket,id=qmp,fd=" + std::to_string(guest.qmpFd) + ",server=on,wait=off",
                           "-mon", "chardev=qmp,mode=control"});

  if (!config.Kernel.empty()) {
    args.insert(args.end(), {"-kernel", config.Kernel});
    if (!config.Ramdisk.empty()) args.insert(args.end(), {"-initrd", config.Ramdisk});
    // The console is where vmrunner reads the guest; the domain's own arguments come last.
    std::string append;
    if (config.ExtraArgs.find("console=") == std::string::npos) append = "console=" + target.consoleDevice;
    if (!config.RootDev.empty()) append += (append.empty() ? "" : " ") + ("root=" + config.RootDev);
    if (!config.ExtraArgs.empty()) append += (append.empty() ? "" : " ") + config.ExtraArgs;
    args.insert(args.end(), {"-append", append});
  } else if (!config.Ramdisk.empty()) {
    return types::Error{"a Ramdisk needs a Kernel"};
  }
  if (!config.DeviceTree.empty() && target.takesDeviceTree) args.insert(args.end(), {"-dtb", config.DeviceTree});

  for (size_t i = 0; i < disks; ++i) {
    const types::DiskConfig& disk = (*config.DiskConfigList)[i];
    std::string format = disk.Format.empty() ? "raw" : lower(disk.Format);
    if (std::find(kDiskFormats.begin(), kDiskFormats.end(), format) == kDiskFormats.end()) {
      return types::Error{"disk " + std::to_string(i + 1) + ": unknown Format \"" + disk.Format + "\""};
    }
    // The checked image itself never changes: a writable disk's writes go to a temporary overlay
    // that ends with the guest.
    std::string drive = "file=" + optionValue(guest.diskFiles[i]) + ",format=" + format + ",if=virtio,media=disk," +
                        (disk.ReadOnly ? "readonly=on" : "snapshot=on");
    args.insert(args.end(), {"-drive", drive});
  }
  return args;
}

}  // namespace devkit
