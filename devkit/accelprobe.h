// Which accelerator guests run under, found once at start by trial: a tiny guest is run under
// TCG emulation and under KVM, and KVM is taken only when its guest finished, and not much slower
// than under TCG. A /dev/kvm that opens is not enough: where nested virtualisation fails, guests
// under KVM crawl or never start.
#pragma once

#include <chrono>
#include <string>

#include "devkit/qemucommand.h"

namespace devkit {

// How long one trial guest may take before it counts as failed.
inline constexpr std::chrono::milliseconds kAcceleratorTrialLimit{10000};
// KVM is kept while its trial takes at most kKvmTrialSlack times as long as the TCG trial, plus
// kKvmTrialMargin for the noise of starting a process.
inline constexpr int kKvmTrialSlack = 2;
inline constexpr std::chrono::milliseconds kKvmTrialMargin{500};

struct Accelerator {
  std::string name;  // "kvm", "tcg", or empty when no guest can run
  std::string why;   // what the trials found, for the log and the service status
};

// Runs the trials with their files in `workDir`, which is removed of them afterwards.
Accelerator ProbeAccelerator(const QemuTarget& target, const std::string& workDir);

}  // namespace devkit
