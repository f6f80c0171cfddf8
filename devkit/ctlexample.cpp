// The commented example instance config.
#include "devkit/ctlexample.h"

#include <fmt/format.h>

#include <fstream>

#include "types/uuid.h"

namespace devkit::ctl {
namespace {

// A fresh random UUID from the kernel; a fixed one where the kernel offers none.
std::string freshUuid() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string text;
  if (in >> text) {
    if (types::Result<types::Uuid> u = types::ParseUuid(text)) return u->String();
  }
  return "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
}

}  // namespace

std::string ExampleConfig() {
  return fmt::format(R"(// A minimal instance for appsteward. Edit it, then: stewardctl apply FILE
// Lines starting with // are comments for stewardctl; every field is explained in
// {}/instance-config.md.
{{
  // The instance's identity: a UUID of your choice (this one is fresh) and a version text.
  // Every change needs a new Version, or appsteward ignores it.
  "UUIDandVersion": {{"UUID": "{}", "Version": "1"}},
  "DisplayName": "my-app",
  // The guest's resources, passed to vmrunner as they stand.
  "FixedResources": {{"Memory": 524288, "VCpus": 1}},
  // The images, in order. ImageSha256 is the SHA-256 of the image (sha256sum), 64 hex digits.
  // The list cannot change once the instance exists: delete it and apply again instead.
  "StorageConfigList": [
    {{"DownloadURL": "file:///var/tmp/images/disk.img",
     "ImageSha256": "0000000000000000000000000000000000000000000000000000000000000000",
     "Format": "raw", "Target": "disk"}}
  ],
  // true: run the instance once installed; false: install it only.
  "Activate": true,
  // One entry per overlay network; each gets an EID from keymint when Allocate is true.
  "OverlayNetworkList": [{{"IID": 1, "Allocate": true}}],
  // One entry per underlay network.
  "UnderlayNetworkList": [{{"ACLs": []}}]
}}
)",
                     DOC_PATH, freshUuid());
}

}  // namespace devkit::ctl
