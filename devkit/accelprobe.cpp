// The accelerator trials. The trial guest does nothing but end QEMU from inside: on x86 the
// firmware of the plain PC machine boots a boot sector that writes to QEMU's debug-exit port; on ARM a firmware of four
// instructions asks PSCI to power the machine off.
#include "devkit/accelprobe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "devkit/domainprocess.h"
#include "types/recordfile.h"

namespace devkit {
namespace {

using Clock = std::chrono::steady_clock;

struct Trial {
  std::string machine;
  std::string file;               // the trial's image, as bytes
  std::vector<std::string> args;  // after the machine and accelerator
  std::string expected;           // how QEMU ends when the guest ran
};

Trial trialFor(const std::string& path) {
#if defined(__x86_64__)
  // mov al, 0x31; out 0xf4, al; hlt; jmp $-1 -- QEMU exits with status (0x31 << 1) | 1.
  std::string sector(512, '\0');
  const unsigned char code[] = {0xb0, 0x31, 0xe6, 0xf4, 0xf4, 0xeb, 0xfd};
  std::memcpy(sector.data(), code, sizeof code);
  sector[510] = '\x55';
  sector[511] = '\xaa';
  return {"pc",
          sector,
          {"-drive", "file=" + path + ",format=raw,if=ide", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"},
          "exited with status 99"};
#elif defined(__aarch64__)
  // x0 = PSCI SYSTEM_OFF (0x84000008); hvc #0; b .
  const unsigned char code[] = {0x00, 0x01, 0x80, 0xd2, 0x00, 0x80, 0xb0, 0xf2,
                                0x02, 0x00, 0x00, 0xd4, 0x00, 0x00, 0x00, 0x14};
  return {
      "virt", std::string(reinterpret_cast<const char*>(code), sizeof code), {"-bios", path}, "exited with status 0"};
#elif defined(__arm__)
  // movw r0, #8; movt r0, #0x8400; hvc #0; b .
  const unsigned char code[] = {0x08, 0x00, 0x00, 0xe3, 0x00, 0x04, 0x48, 0xe3,
                                0x70, 0x00, 0x40, 0xe1, 0xfe, 0xff, 0xff, 0xea};
  return {
      "virt", std::string(reinterpret_cast<const char*>(code), sizeof code), {"-bios", path}, "exited with status 0"};
#endif
}

// Runs the trial guest under `accel`: how long it took, or why it failed.
types::Result<Clock::duration> runTrial(const QemuTarget& target, const std::string& accel, const Trial& trial,
                                        std::chrono::milliseconds limit) {
  std::vector<std::string> args{target.emulator,
                                "-machine",
                                trial.machine + ",accel=" + accel,
                                "-nodefaults",
                                "-no-user-config",
                                "-display",
                                "none",
                                "-m",
                                "16"};
  const std::string& cpu = accel == "kvm" ? target.kvmCpu : target.tcgCpu;
  if (!cpu.empty()) args.insert(args.end(), {"-cpu", cpu});
  args.insert(args.end(), trial.args.begin(), trial.args.end());
  Clock::time_point start = Clock::now();
  types::Result<DomainProcess> qemu = Spawn({target.emulator, args, {}, -1, {}});
  if (!qemu) return qemu.error();
  std::optional<std::string> how = WaitForEnd(*qemu, limit);
  if (!how) {
    EndProcess(*qemu, std::chrono::milliseconds(0));
    return types::Error{"its trial guest did not finish within " + std::to_string(limit.count()) + " ms"};
  }
  if (*how != trial.expected) return types::Error{"its trial guest " + *how + " (expected: " + trial.expected + ")"};
  return Clock::now() - start;
}

types::Status writeTrialImage(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return types::Error{types::SysErrorText("create", path, errno)};
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  int err = errno;
  ::close(fd);
  if (!ok) return types::Error{types::SysErrorText("write", path, err)};
  return {};
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

Accelerator ProbeAccelerator(const QemuTarget& target, const std::string& workDir) {
  if (::access(target.emulator.c_str(), X_OK) != 0) {
    return {"", "no QEMU system emulator: " + types::SysErrorText("access", target.emulator, errno)};
  }
  const std::string path = workDir + "/accelerator-trial.img";
  Trial trial = trialFor(path);
  if (types::Status s = writeTrialImage(path, trial.file); !s) return {"", s.error().text};
  types::Result<Clock::duration> tcg = runTrial(target, "tcg", trial, kAcceleratorTrialLimit);
  Accelerator chosen;
  if (!tcg) {
    chosen = {"", "QEMU cannot run guests: under TCG " + tcg.error().text};
  } else if (int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC); fd < 0) {
    chosen = {"tcg", "KVM unusable: " + types::SysErrorText("open", "/dev/kvm", errno)};
  } else {
    ::close(fd);
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(*tcg * kKvmTrialSlack) + kKvmTrialMargin;
    types::Result<Clock::duration> kvm = runTrial(target, "kvm", trial, limit);
    if (kvm) {
      chosen = {"kvm", "trial guest in " + std::to_string(ms(*kvm)) + " ms under KVM, " + std::to_string(ms(*tcg)) +
                           " ms under TCG"};
    } else {
      chosen = {"tcg", "KVM unusable: " + kvm.error().text + " (" + std::to_string(ms(*tcg)) + " ms under TCG)"};
    }
  }
  ::unlink(path.c_str());
  return chosen;
}

}  // namespace devkit
