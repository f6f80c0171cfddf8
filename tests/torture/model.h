// What the crash-torture driver asked for: the instances whose configs it wrote and has not
// deleted, the instances it deleted, and the images they use. The invariant checks compare the
// agents' files against this.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "types/appinstancetypes.h"

namespace torture {

struct Image {
  std::string url, sha, safename;
};

struct Instance {
  std::string uuid;
  int version = 1;
  bool activate = false;
  std::vector<size_t> images;  // positions in Model::images
  int overlays = 0;            // overlay i has IID kFirstIid + i
  int underlays = 0;
};

inline constexpr uint32_t kFirstIid = 100;

struct Model {
  std::vector<Image> images;
  std::map<std::string, Instance> live;  // by UUID text
  std::set<std::string> deleted;

  // The config file content for an instance as it stands.
  types::AppInstanceConfig ConfigOf(const Instance& instance) const;
  // Digests and safe names of the images that some live instance uses.
  std::set<size_t> ImagesInUse() const;
};

// One broken invariant: which one, about which file or instance, and what was seen.
struct Violation {
  std::string invariant;
  std::string subject;
  std::string detail;
  bool operator<(const Violation& o) const {
    return std::tie(invariant, subject, detail) < std::tie(o.invariant, o.subject, o.detail);
  }
};

// Invariants that hold at every moment: no EID of a key whose config lives is ever replaced by
// another, and no image held by a live, checked instance disappears. `eids` carries the EID
// first seen for each key across calls.
void CheckContinuous(const Model& model, std::map<std::string, std::string>& eids, std::vector<Violation>& out);

// Invariants of a settled system: every live instance is in its target state with every sibling
// record in place, nothing is left of deleted instances or unused images, and every file in the
// agents' directories is a whole, decodable record.
std::vector<Violation> CheckSettled(const Model& model);

// Once every instance is deleted and the system settled: no file at all is left in the agents'
// directories on /var/tmp and /var/run but their markers, their lock files and the device's
// network status.
std::vector<Violation> CheckEmpty();

}  // namespace torture
