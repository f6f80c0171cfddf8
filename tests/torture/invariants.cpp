// The invariants of the crash torture, checked against the files the agents publish.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <tuple>

#include "devkit/layout.h"
#include "tests/support/programs.h"
#include "tests/torture/model.h"
#include "types/agentlock.h"
#include "types/domaintypes.h"
#include "types/eidtypes.h"
#include "types/imagetypes.h"
#include "types/networktypes.h"

namespace torture {

using testsupport::Exists;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::ReadRecord;

// Compares the record files the agents publish with the model of what was asked of them, and turns
// each mismatch into a Violation. ConfigOf builds the config of a model instance: its images are
// indexes into the model's list, and its overlays get consecutive IIDs from kFirstIid, which the
// EID checks count on. CheckContinuous looks only at what must hold while agents are still
// working, CheckSettled demands the full target state of live, deleted and unused things, and
// CheckEmpty expects hardly any file to be left. The checks only read, and take a missing file as
// an answer, not an error.
types::AppInstanceConfig Model::ConfigOf(const Instance& instance) const {
  types::AppInstanceConfig c;
  c.UUIDandVersion.UUID = *types::ParseUuid(instance.uuid);
  c.UUIDandVersion.Version = std::to_string(instance.version);
  c.DisplayName = "torture-" + instance.uuid.substr(0, 8);
  c.FixedResources.Memory = 1024;
  c.FixedResources.VCpus = 1;
  c.StorageConfigList.emplace();
  for (size_t i : instance.images) {
    types::StorageConfig sc;
    sc.DownloadURL = images[i].url;
    sc.ImageSha256 = images[i].sha;
    sc.Format = "raw";
    c.StorageConfigList->push_back(sc);
  }
  c.Activate = instance.activate;
  c.OverlayNetworkList.emplace();
  for (int i = 0; i < instance.overlays; ++i) {
    types::EIDOverlayConfig ol;
    ol.IID = kFirstIid + static_cast<uint32_t>(i);
    ol.Allocate = true;
    c.OverlayNetworkList->push_back(ol);
  }
  c.UnderlayNetworkList.emplace(static_cast<size_t>(instance.underlays));
  return c;
}

// Gives indexes into images. An image shared by several live instances appears once, and an image
// used only by deleted ones does not appear, which makes it subject to checkUnusedImage.
std::set<size_t> Model::ImagesInUse() const {
  std::set<size_t> used;
  for (const auto& [uuid, instance] : live) used.insert(instance.images.begin(), instance.images.end());
  return used;
}

namespace {

// These names are also the directory names below /var/tmp and /var/run. checkAllRecords lists its
// record types separately, so a further agent has to be added there too.
const std::vector<std::string> kAgents{"appsteward", "fetcher", "imgcheck", "keymint", "netweaver", "vmrunner"};

std::string configDir(const std::string& agent) { return "/var/tmp/" + agent + "/config"; }
std::string statusDir(const std::string& agent) { return "/var/run/" + agent + "/status"; }
std::string configPath(const std::string& agent, const std::string& key) {
  return configDir(agent) + "/" + key + ".json";
}
std::string statusPath(const std::string& agent, const std::string& key) {
  return statusDir(agent) + "/" + key + ".json";
}
// Must number overlays as ConfigOf does: overlay 1 of an instance has the key made of its UUID, a
// colon and kFirstIid + 1.
std::string eidKey(const std::string& uuid, int overlay) {
  return uuid + ":" + std::to_string(kFirstIid + static_cast<uint32_t>(overlay));
}

struct Report {
  // Refers to the caller's vector, so all checks sharing one Report append to the same list, and
  // the vector must outlive it.
  std::vector<Violation>& out;
  void operator()(std::string invariant, std::string subject, std::string detail) {
    out.push_back({std::move(invariant), std::move(subject), std::move(detail)});
  }
};

// Every file of a watched directory is a marker or a whole record of the directory's type,
// stored under its own key.
template <class R>
void checkRecordsIn(const std::string& dir, Report& report) {
  for (const std::string& name : ListDir(dir)) {
    const std::string path = dir + "/" + name;
    if (name == "restart" || name == "restarted") continue;
    // A file named just .json has no key before the suffix, and is reported as well.
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") {
      report("no stray or temporary file", path, "not a record file");
      continue;
    }
    std::optional<std::string> text = ReadFile(path);
    if (!text) continue;  // removed meanwhile
    R record;
    if (types::Status s = record.DecodeJson(*text); !s) {
      report("no torn or undecodable record", path, s.error().text);
      continue;
    }
    // Record types without a Key() are checked for decoding only. For the others, a record whose
    // key is b stored as a.json is reported, even though it decodes.
    if constexpr (requires { record.Key(); }) {
      if (std::string(record.Key()) + ".json" != name) {
        report("no torn or undecodable record", path, "holds the record of " + std::string(record.Key()));
      }
    }
  }
}

void checkAllRecords(Report& report) {
  checkRecordsIn<types::AppInstanceConfig>(configDir("appsteward"), report);
  checkRecordsIn<types::AppInstanceStatus>(statusDir("appsteward"), report);
  checkRecordsIn<types::FetcherConfig>(configDir("fetcher"), report);
  checkRecordsIn<types::FetcherStatus>(statusDir("fetcher"), report);
  checkRecordsIn<types::VerifyImageConfig>(configDir("imgcheck"), report);
  checkRecordsIn<types::VerifyImageStatus>(statusDir("imgcheck"), report);
  checkRecordsIn<types::EIDConfig>(configDir("keymint"), report);
  checkRecordsIn<types::EIDStatus>(statusDir("keymint"), report);
  checkRecordsIn<types::AppNetworkConfig>(configDir("netweaver"), report);
  checkRecordsIn<types::AppNetworkStatus>(statusDir("netweaver"), report);
  checkRecordsIn<types::DomainConfig>(configDir("vmrunner"), report);
  checkRecordsIn<types::DomainStatus>(statusDir("vmrunner"), report);
  checkRecordsIn<types::DeviceNetworkStatus>("/var/run/netweaver/DeviceNetworkStatus", report);
  // Temporaries of a killed writer live beside the watched directories until its restart.
  for (const std::string& agent : kAgents) {
    for (const std::string& parent : {"/var/tmp/" + agent, "/var/run/" + agent}) {
      for (const std::string& name : ListDir(parent)) {
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        if (name.rfind(".tmp-", 0) == 0) report("no stray or temporary file", parent + "/" + name, "left behind");
      }
    }
  }
}

// A live instance in its target state, with every record of the siblings in place.
void checkLive(const Model& model, const Instance& in, Report& report) {
  const std::string& u = in.uuid;
  const std::string subject = "instance " + u;
  auto status = ReadRecord<types::AppInstanceStatus>(statusPath("appsteward", u));
  if (!status) {
    report("every config has a status in its target state", subject, "no status file");
    // The later checks compare against this status, so without it one report is enough.
    return;
  }
  // Both texts serve only the report; the decision below is made on the fields themselves. The
  // state is printed as its number.
  const std::string want = fmt::format("version {} {} installed", in.version, in.activate ? "activated" : "inactive");
  const std::string got = fmt::format("version {} {} state {}{}", status->UUIDandVersion.Version,
                                      status->Activated ? "activated" : "inactive", static_cast<int>(status->State),
                                      status->Error.empty() ? "" : ", error: " + status->Error);
  if (status->UUIDandVersion.Version != std::to_string(in.version) || status->Activated != in.activate ||
      status->State != types::SwStateInstalled || !status->Error.empty()) {
    report("every config has a status in its target state", subject, "want " + want + ", got " + got);
  }

  // EIDs: one config and one status per overlay at keymint, the same EID in the instance's status.
  size_t eids = status->EIDList ? status->EIDList->size() : 0;
  for (int i = 0; i < in.overlays; ++i) {
    const std::string key = eidKey(u, i);
    if (!Exists(configPath("keymint", key))) report("EID records in place", key, "no EIDConfig");
    auto es = ReadRecord<types::EIDStatus>(statusPath("keymint", key));
    if (!es || !es->EID.present()) {
      report("EID records in place", key, "no EIDStatus with an EID");
      // Without keymint's EID there is nothing to compare the instance's status with.
      continue;
    }
    // The instance's list is matched to the overlays by position. The size test has to stay first,
    // because it guards the index behind it.
    if (static_cast<size_t>(i) >= eids || (*status->EIDList)[static_cast<size_t>(i)]->EID != es->EID) {
      report("one EID per key", key, "the instance's status does not carry keymint's EID " + es->EID.String());
    }
  }

  // Networks and domain as the config's Activate asks.
  const bool network = Exists(configPath("netweaver", u)), networkUp = Exists(statusPath("netweaver", u));
  auto dc = ReadRecord<types::DomainConfig>(configPath("vmrunner", u));
  auto ds = ReadRecord<types::DomainStatus>(statusPath("vmrunner", u));
  if (in.activate) {
    if (!network || !networkUp) report("every config has a status in its target state", subject, "no network records");
    if (!dc || !dc->Activate) {
      report("every config has a status in its target state", subject, "no active domain config");
    }
    // Config and status are tested apart, so a domain that was asked for but does not run can be
    // told from one never asked for.
    if (!ds || !ds->Activated) report("every config has a status in its target state", subject, "domain not running");
  } else {
    // The network may stay: an activation stopped before its domain ran keeps it (by design).
    // An inactive domain config, or none: an instance stopped after running keeps none until
    // its next evaluation.
    if (dc && dc->Activate) report("every config has a status in its target state", subject, "active domain config");
    if (ds) report("every config has a status in its target state", subject, "domain status left");
  }

  // Its images: checked, in place, and held.
  for (size_t k = 0; k < in.images.size(); ++k) {
    // The instance holds indexes, the model the images themselves; k is also the position of the
    // image in the status's storage list.
    const Image& image = model.images[in.images[k]];
    if (!Exists(configPath("imgcheck", image.safename))) {
      report("no image released while an instance holds it", subject, "no check config for " + image.safename);
    }
    // Exactly one entry is expected. ListDir gives an empty list for a missing directory, so that
    // case is reported here too.
    if (ListDir(devkit::VerifiedDirFor(image.sha)).size() != 1) {
      report("no image released while an instance holds it", subject, "no checked image " + image.sha);
    }
    // The tests before the last one keep the lookup within a list that may be absent or shorter
    // than the instance's images.
    if (status->StorageStatusList && k < status->StorageStatusList->size() &&
        !(*status->StorageStatusList)[k]->HasImgcheckRef) {
      report("no image released while an instance holds it", subject, "entry " + std::to_string(k) + " holds no check");
    }
  }
}

// Nothing is left of an instance whose config was deleted.
void checkDeleted(const std::string& u, Report& report) {
  const std::string invariant = "nothing left of a deleted instance";
  // fetcher and imgcheck are not listed, because their records are named after images and an image
  // may still serve another instance; checkUnusedImage looks at those.
  for (const auto& [agent, path] :
       std::vector<std::pair<std::string, std::string>>{{"appsteward", statusPath("appsteward", u)},
                                                        {"netweaver", configPath("netweaver", u)},
                                                        {"netweaver", statusPath("netweaver", u)},
                                                        {"vmrunner", configPath("vmrunner", u)},
                                                        {"vmrunner", statusPath("vmrunner", u)}}) {
    if (Exists(path)) report(invariant, path, "left for deleted instance " + u);
  }
  for (const std::string& dir : {configDir("keymint"), statusDir("keymint")}) {
    for (const std::string& name : ListDir(dir)) {
      // The colon ends the UUID, so the prefix finds the records of all its overlays without
      // knowing how many the deleted instance had.
      if (name.rfind(u + ":", 0) == 0) report(invariant, dir + "/" + name, "EID left for deleted instance " + u);
    }
  }
}

// No request and no copy is left of an image that no live instance uses.
void checkUnusedImage(const Image& image, Report& report) {
  const std::string invariant = "nothing left of an unused image";
  // Covers the image's whole way: the records of fetcher and imgcheck, the directory of the
  // checked copy and the fetched file. Exists accepts directories, so even an empty one left
  // behind is reported.
  for (const std::string& path : {configPath("fetcher", image.safename), statusPath("fetcher", image.safename),
                                  configPath("imgcheck", image.safename), statusPath("imgcheck", image.safename),
                                  devkit::VerifiedDirFor(image.sha), devkit::FetchedPath(image.safename)}) {
    if (Exists(path)) report(invariant, path, "left although no instance uses " + image.url);
  }
}

// A running domain holds the images of its disks, also while its instance is being taken
// apart: the images go only after vmrunner has reported the domain gone.
void checkRunningDomains(Report& report) {
  for (const std::string& name : ListDir(statusDir("vmrunner"))) {
    const std::string path = statusDir("vmrunner") + "/" + name;
    auto ds = ReadRecord<types::DomainStatus>(path);
    // A domain that is not activated, has no disk list or whose status cannot be read holds no
    // images to look for.
    if (!ds || !ds->Activated || !ds->DiskStatusList) continue;
    for (const types::DiskStatus& disk : *ds->DiskStatusList) {
      // The status is read before the file is looked for, so a domain that ends in between can
      // seem to have lost its disk; the second read below sorts that out.
      if (disk.ActiveFileLocation.empty() || Exists(disk.ActiveFileLocation)) continue;
      // Seen again after the image was found gone: the domain still ran without it.
      auto again = ReadRecord<types::DomainStatus>(path);
      // Another DomainId means a different run of the domain, about which the disk list read first
      // says nothing.
      if (again && again->Activated && again->DomainId == ds->DomainId) {
        report("no image released while an instance holds it", path,
               "running domain's disk " + disk.ActiveFileLocation + " is gone");
      }
    }
  }
}

}  // namespace

// The caller keeps eids between calls, since a changed EID shows only against an earlier round.
// Violations are added to out, and what it holds already stays.
void CheckContinuous(const Model& model, std::map<std::string, std::string>& eids, std::vector<Violation>& out) {
  Report report{out};
  for (const std::string& name : ListDir(statusDir("keymint"))) {
    // Other names, such as the restart markers, are passed over here; stray files are
    // CheckSettled's concern.
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
    const std::string key = name.substr(0, name.size() - 5);
    const std::string uuid = key.substr(0, key.find(':'));
    // The EIDs of an instance that is not live may go at any time. The UUID is the part of the key
    // before the colon.
    if (model.live.count(uuid) == 0) continue;
    auto es = ReadRecord<types::EIDStatus>(statusDir("keymint") + "/" + name);
    if (!es || !es->EID.present()) continue;
    // The first sighting of a key stores its EID, and later ones only compare with it.
    auto [it, first] = eids.emplace(key, es->EID.String());
    if (!first && it->second != es->EID.String()) {
      report("EID never reallocated while its config lives", key, it->second + " became " + es->EID.String());
      // Taking over the new EID makes one change one violation, instead of one in each later
      // round.
      it->second = es->EID.String();
    }
  }
  checkRunningDomains(report);
  for (const auto& [uuid, in] : model.live) {
    auto status = ReadRecord<types::AppInstanceStatus>(statusPath("appsteward", uuid));
    // An instance without a status yet is no violation while the agents are working; CheckSettled
    // reports it.
    if (!status || !status->StorageStatusList) continue;
    for (const auto& ss : *status->StorageStatusList) {
      // A published check of an image that this live instance holds: the image stays.
      if (!ss->HasImgcheckRef || ss->State < types::SwStateVerified) continue;
      // Asks only that something is there, where checkLive asks for exactly one entry.
      if (ListDir(devkit::VerifiedDirFor(ss->ImageSha256)).empty()) {
        report("no image released while an instance holds it", "instance " + uuid,
               "checked image " + ss->ImageSha256 + " is gone");
      }
    }
  }
}

std::vector<Violation> CheckSettled(const Model& model) {
  std::vector<Violation> out;
  Report report{out};
  checkAllRecords(report);
  for (const auto& [uuid, in] : model.live) checkLive(model, in, report);
  for (const std::string& uuid : model.deleted) checkDeleted(uuid, report);
  std::set<size_t> used = model.ImagesInUse();
  for (size_t i = 0; i < model.images.size(); ++i) {
    // Images still used by a live instance are covered by checkLive instead.
    if (used.count(i) == 0) checkUnusedImage(model.images[i], report);
  }
  // Distinct keys never share one EID.
  std::map<std::string, std::string> byEid;
  for (const std::string& name : ListDir(statusDir("keymint"))) {
    auto es = ReadRecord<types::EIDStatus>(statusDir("keymint") + "/" + name);
    if (!es || !es->EID.present()) continue;
    // Maps each EID to the first file that carries it. If a.json and b.json hold the same EID,
    // a.json is stored and b.json is reported, as ListDir sorts the names.
    auto [it, first] = byEid.emplace(es->EID.String(), name);
    if (!first) report("one EID per key", name, "shares EID " + es->EID.String() + " with " + it->second);
  }
  return out;
}

std::vector<Violation> CheckEmpty() {
  std::vector<Violation> out;
  const std::set<std::string> kept{"restart", "restarted"};
  for (const std::string& agent : kAgents) {
    for (const std::string& root : {"/var/tmp/" + agent, "/var/run/" + agent}) {
      std::error_code ec;
      // With an error code the walk does not throw: a missing root gives no iterations, and a
      // failing step ends the loop.
      for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Directories may stay; only what lies in them counts as left over.
        if (it->is_directory(ec)) continue;
        const std::string path = it->path().string();
        const std::string name = it->path().filename().string();
        // Markers, each agent's lock file and the device's network status belong to no instance,
        // so they may outlive them all.
        if (kept.count(name) != 0 || path == types::AgentLockPath(agent, "/var/run/" + agent) ||
            path == "/var/run/netweaver/DeviceNetworkStatus/global.json") {
          continue;
        }
        out.push_back({"deleting everything leaves every directory empty", path, "left after every instance went"});
      }
    }
  }
  return out;
}

}  // namespace torture
