// A guest's QEMU arguments from its DomainConfig, for the x86 target.
#include "devkit/qemucommand.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace devkit {
namespace {

// The two targets differ in what the tests compare: kX86 names a CPU for kvm only and takes no
// device tree, while kArm names one for each accelerator and takes a tree.
const QemuTarget kX86{"/usr/bin/qemu-system-x86_64", "q35", "ttyS0", false, "host", ""};
const QemuTarget kArm{"/usr/bin/qemu-system-aarch64", "virt", "ttyAMA0", true, "host", "max"};

// The smallest config the tests start from: a kernel to boot, 262144 KiB (256 MiB) and a disk list
// that is present but empty, so a test can read its size without filling it.
types::DomainConfig config() {
  types::DomainConfig c;
  c.Kernel = "/k";
  c.Memory = 262144;
  c.DiskConfigList.emplace();
  return c;
}

// The value that follows `option`, or "" when it is not there.
std::string valueOf(const std::vector<std::string>& args, const std::string& option) {
  // Only the first occurrence counts. An absent option and one that ends the list both give "",
  // which is how the tests check that an option was left out.
  auto it = std::find(args.begin(), args.end(), option);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

TEST(QemuArguments, KernelMemoryProcessorsConsoleAndNoNetwork) {
  types::DomainConfig c = config();
  c.Ramdisk = "/r";
  c.RootDev = "/dev/vda";
  c.ExtraArgs = "quiet";
  c.VCpus = 2;
  c.MaxCpus = 4;
  c.Memory = 1000;  // KiB: rounded up to 1 MiB
  types::Result<std::vector<std::string>> args = QemuArguments(c, {"web.1", "tcg", {}, 3, 4}, kX86);
  ASSERT_TRUE(args) << args.error().text;
  EXPECT_EQ(valueOf(*args, "-kernel"), "/k");
  EXPECT_EQ(valueOf(*args, "-initrd"), "/r");
  EXPECT_EQ(valueOf(*args, "-append"), "console=ttyS0 root=/dev/vda quiet");
  EXPECT_EQ(valueOf(*args, "-m"), "1");
  EXPECT_EQ(valueOf(*args, "-smp"), "cpus=2,maxcpus=4");
  EXPECT_EQ(valueOf(*args, "-accel"), "tcg,split-wx=on");
  EXPECT_EQ(valueOf(*args, "-name"), "guest=web.1,process=dom-web.1");
  EXPECT_EQ(valueOf(*args, "-nic"), "none");
  EXPECT_EQ(valueOf(*args, "-serial"), "chardev:console");
  // kX86 has an empty tcgCpu, so under tcg the machine's default CPU is kept.
  EXPECT_EQ(valueOf(*args, "-cpu"), "");
  EXPECT_EQ(valueOf(*args, "-dtb"), "");  // x86 takes no device tree

  // The same config goes on to the Arm target, so RootDev still shows in -append. A console= in
  // ExtraArgs replaces the target's own, so console=ttyAMA0 must not appear.
  c.ExtraArgs = "console=hvc0";
  c.DeviceTree = "/dt";
  args = QemuArguments(c, {"web.1", "kvm", {}, 3, 4}, kArm);
  ASSERT_TRUE(args) << args.error().text;
  EXPECT_EQ(valueOf(*args, "-append"), "root=/dev/vda console=hvc0");  // the domain's own console
  EXPECT_EQ(valueOf(*args, "-dtb"), "/dt");
  EXPECT_EQ(valueOf(*args, "-cpu"), "host");
  EXPECT_EQ(valueOf(*args, "-accel"), "kvm");
}

TEST(QemuArguments, OneDrivePerDiskWithItsFormatAndTheCheckedImageNeverWritten) {
  types::DomainConfig c = config();
  c.Kernel.clear();
  // Disk "a" is read-only with an upper-case format, which must come out as qcow2; disk "b" is
  // writable and gives no format, which must come out as raw.
  c.DiskConfigList = std::vector<types::DiskConfig>{{"a", true, false, "QCOW2", "hdd"}, {"b", false, false, "", ""}};
  types::Result<std::vector<std::string>> args = QemuArguments(c, {"d", "tcg", {"/v/a,b", "/v/b"}, 3, 4}, kX86);
  ASSERT_TRUE(args) << args.error().text;
  std::vector<std::string> drives;
  // valueOf would find just the first -drive, so the loop collects them in order; i + 1 stays
  // within the list.
  for (size_t i = 0; i + 1 < args->size(); ++i) {
    if ((*args)[i] == "-drive") drives.push_back((*args)[i + 1]);
  }
  ASSERT_EQ(drives.size(), 2u);
  // A comma in a path is doubled, so it cannot add an option of its own.
  EXPECT_EQ(drives[0], "file=/v/a,,b,format=qcow2,if=virtio,media=disk,readonly=on");
  // With snapshot=on QEMU sends the guest's writes to a temporary file, so a writable disk leaves
  // its image unchanged.
  EXPECT_EQ(drives[1], "file=/v/b,format=raw,if=virtio,media=disk,snapshot=on");
  // Disks alone are enough to boot from, so a cleared Kernel is accepted here.
  EXPECT_EQ(valueOf(*args, "-kernel"), "");
}

TEST(QemuArguments, WhatCannotRunIsRefusedWithItsBound) {
  // Each row breaks one thing in the valid config and names a part of the error it must cause.
  struct Case {
    const char* name;
    std::function<void(types::DomainConfig&)> change;
    const char* says;
  };
  // The memory row asks for 1048578 MiB, given in KiB, which is 2 MiB over the limit.
  std::vector<Case> cases{
      {"nothing to boot", [](types::DomainConfig& c) { c.Kernel.clear(); }, "nothing to boot"},
      {"ramdisk alone",
       [](types::DomainConfig& c) {
         c.Kernel.clear();
         c.Ramdisk = "/r";
         // The disk gives the guest something to boot, so the refusal can only come from the
         // Ramdisk without a Kernel.
         c.DiskConfigList = std::vector<types::DiskConfig>{{"a", true, false, "raw", ""}};
       },
       "a Ramdisk needs a Kernel"},
      {"format",
       [](types::DomainConfig& c) {
         c.DiskConfigList = std::vector<types::DiskConfig>{{"a", true, false, "iso9660", ""}};
       },
       "disk 1: unknown Format \"iso9660\""},
      {"memory", [](types::DomainConfig& c) { c.Memory = (kMaxGuestMemoryMiB + 2) * 1024; },
       "exceeds the limit of 1048576 MiB by 2 MiB"},
      {"negative memory", [](types::DomainConfig& c) { c.Memory = -1; }, "Memory -1 is negative"},
      {"processors", [](types::DomainConfig& c) { c.VCpus = kMaxGuestCpus + 1; },
       "VCpus 256 exceeds the limit of 255 by 1"},
  };
  for (const Case& k : cases) {
    types::DomainConfig c = config();
    k.change(c);
    // One path per disk keeps the file list in step with the config, so a row fails for its own
    // reason.
    std::vector<std::string> files(c.DiskConfigList->size(), "/v/x");
    types::Result<std::vector<std::string>> args = QemuArguments(c, {"d", "tcg", files, 3, 4}, kX86);
    ASSERT_FALSE(args) << k.name;
    EXPECT_NE(args.error().text.find(k.says), std::string::npos) << k.name << ": " << args.error().text;
  }
}

}  // namespace
}  // namespace devkit
