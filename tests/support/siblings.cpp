// Scripted sibling doubles.
#include "tests/support/siblings.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "appsteward/fixeddirs.h"
#include "types/appinstancetypes.h"
#include "types/dirs.h"
#include "types/domaintypes.h"
#include "types/eidtypes.h"
#include "types/imagetypes.h"
#include "types/log.h"
#include "types/networktypes.h"
#include "types/recordfile.h"
#include "types/types.h"

namespace appsteward::testing {
namespace {

// Answers the config files of five agents with made-up status files, without doing any of their
// work. Start() prepares the directories, publishes the first records, adds one watcher per agent
// to the event loop and only then starts the server thread. That thread takes one change at a time
// from the loop and passes it to handle(), which reads the config and writes the matching status.
// The counters for EIDs and app numbers are touched by that thread alone and need no lock;
// answers_ is atomic because Answers() may be called from others.
enum Sibling : size_t { kFetcher, kImgcheck, kKeymint, kNetweaver, kVmrunner, kSiblings };

struct Dirs {
  const char* config;
  const char* status;
};
// Indexed by Sibling, so the rows must keep the order of the enumerators.
constexpr std::array<Dirs, kSiblings> kDirs = {{
    {kFetcherConfigDir, kFetcherStatusDir},
    {kImgcheckConfigDir, kImgcheckStatusDir},
    {kKeymintConfigDir, kKeymintStatusDir},
    {kNetweaverConfigDir, kNetweaverStatusDir},
    {kVmrunnerConfigDir, kVmrunnerStatusDir},
}};

void mustPrepare(const std::string& dir) {
  types::Status s = types::PrepareDirectory(dir, true);
  if (!s) types::log::Fatalf("siblings: {}", s.error().text);
}

void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

template <class T>
bool readRecord(const std::string& path, T& record) {
  // False both for a file that cannot be read, such as a config deleted since its change was seen,
  // and for one that does not decode; handle() then gives no answer.
  types::Result<std::string> text = types::ReadRecordFile(path);
  return text && record.DecodeJson(*text).ok();
}

void writeStatus(const std::string& path, const types::Record& record) {
  types::Status s = types::WriteFileAtomic(path, record.EncodeJson(), "siblings", 0644);
  if (!s) types::log::Fatalf("siblings: {}", s.error().text);
}

}  // namespace

Siblings::Siblings(SiblingScript script) : script_(std::move(script)) {}

Siblings::~Siblings() {
  // The loop must be stopped before the join, because serve() returns only when Next() gives
  // nothing more. Without a Start() there is no thread to join.
  loop_.Stop();
  if (server_.joinable()) server_.join();
}

void Siblings::Start() {
  for (const Dirs& d : kDirs) {
    mustPrepare(d.config);
    mustPrepare(d.status);
  }
  mustPrepare(kDeviceNetworkStatusDir);
  mustPrepare(std::string(kDownloadDir) + "/verified");
  types::DeviceNetworkStatus dns;
  // Made even when the script names no uplinks, so the record then carries an empty list rather
  // than none.
  dns.UplinkStatus.emplace();
  for (const auto& [name, free] : script_.uplinks) {
    types::NetworkUplink u;
    u.IfName = name;
    u.Free = free;
    dns.UplinkStatus->push_back(u);
  }
  writeStatus(std::string(kDeviceNetworkStatusDir) + "/global.json", dns);
  touch(std::string(kImgcheckStatusDir) + "/restarted");  // imgcheck has (re)started

  for (size_t i = 0; i < kSiblings; ++i) {
    // The index doubles as the loop's id for the watcher and comes back as the sibling argument of
    // handle(). The loop is given a reference, and the unique_ptr keeps the watcher in place while
    // the vector grows.
    watchers_.push_back(watch::WatchStatus(kDirs[i].config));
    loop_.Add(*watchers_.back(), i);
  }
  server_ = std::thread([this] { serve(); });
}

void Siblings::serve() {
  while (std::optional<watch::EventLoop::Taken> taken = loop_.Next()) handle(taken->id, taken->change);
}

void Siblings::handle(size_t sibling, const watch::Change& change) {
  if (change.op != watch::ChangeOp::kModified && change.op != watch::ChangeOp::kDeleted) return;
  const bool modified = change.op == watch::ChangeOp::kModified;
  const std::string& name = change.name;
  const std::string configPath = std::string(kDirs[sibling].config) + "/" + name;
  const std::string statusPath = std::string(kDirs[sibling].status) + "/" + name;
  if (name == "restart") {
    // Only a written marker is answered; its removal is ignored.
    if (modified) touch(std::string(kDirs[sibling].status) + "/restarted");
    return;
  }
  // The length test comes first because size() - 5 would wrap round for a shorter name.
  if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) return;
  if (!modified) {
    if (script_.keptStatusDir != kDirs[sibling].status) ::unlink(statusPath.c_str());
    return;
  }

  switch (sibling) {
    case kFetcher: {
      types::FetcherConfig fc;
      if (!readRecord(configPath, fc)) return;
      types::FetcherStatus fs;
      fs.Safename = fc.Safename;
      fs.RefCount = fc.RefCount;
      fs.DownloadURL = fc.DownloadURL;
      fs.IfName = fc.IfName;
      fs.ImageSha256 = fc.ImageSha256;
      fs.DownloadObjDir = fc.DownloadObjDir;
      if (fc.DownloadURL.find(script_.failingUrlPart) != std::string::npos) {
        fs.State = types::SwStateFailed;
        fs.LastErr = "download of " + fc.DownloadURL + " failed: 404 Not Found";
        fs.LastErrTime = types::Time::Now();
      } else {
        fs.State = types::SwStateDownloaded;
      }
      writeStatus(statusPath, fs);
      break;
    }
    case kImgcheck: {
      types::VerifyImageConfig vc;
      if (!readRecord(configPath, vc)) return;
      // The digest becomes a directory name below kVerifiedDir, so the placeholder image is made
      // only when it is a single path element. The status says verified either way.
      if (types::IsSinglePathElement(vc.ImageSha256)) {
        std::error_code ec;
        std::filesystem::create_directories(std::string(kVerifiedDir) + vc.ImageSha256, ec);
        touch(std::string(kVerifiedDir) + vc.ImageSha256 + "/image");
      }
      types::VerifyImageStatus vs;
      vs.Safename = vc.Safename;
      vs.ImageSha256 = vc.ImageSha256;
      vs.State = types::SwStateVerified;
      vs.RefCount = vc.RefCount;
      writeStatus(statusPath, vs);
      break;
    }
    case kKeymint: {
      types::EIDConfig ec;
      // A config written again keeps the status it has; a second answer would replace the EID
      // already handed out.
      if (!readRecord(configPath, ec) || types::PathExists(statusPath)) return;
      types::EIDStatus es;
      es.UUIDandVersion = ec.UUIDandVersion;
      es.DisplayName = ec.DisplayName;
      static_cast<types::EIDAllocation&>(es) = static_cast<const types::EIDAllocation&>(ec);
      es.IID = ec.IID;
      uint8_t eid[16] = {0xfd};
      uint32_t n = nextEid_++;
      // Writes n into the last four bytes, lowest byte last: n = 1 gives fd00::1, and n = 258 sets
      // the last two bytes to 1 and 2, giving fd00::102.
      for (int i = 0; i < 4; ++i) eid[15 - i] = static_cast<uint8_t>(n >> (8 * i));
      es.EID = types::IpAddr::FromBytes(eid, 16);
      es.LispSignature = "c2lnbmF0dXJl";
      es.CreateTime = types::Time::Now();
      writeStatus(statusPath, es);
      break;
    }
    case kNetweaver: {
      types::AppNetworkConfig nc;
      if (!readRecord(configPath, nc)) return;
      types::AppNetworkStatus ns;
      ns.UUIDandVersion = nc.UUIDandVersion;
      ns.DisplayName = nc.DisplayName;
      ns.AppNum = nextAppNum_++;
      ns.OverlayNetworkList.emplace();
      ns.UnderlayNetworkList.emplace();
      if (nc.OverlayNetworkList) {
        for (const types::OverlayNetworkConfig& ol : *nc.OverlayNetworkList) {
          types::OverlayNetworkStatus s;
          // Copies the config's fields into the status through its base class; the fields set
          // below are the status's own.
          static_cast<types::OverlayNetworkConfig&>(s) = ol;
          s.Bridge = "bo" + std::to_string(ns.AppNum);
          // The list's size before the push is the overlay's index: the first app's overlays get
          // nbo1.0, then nbo1.1.
          s.Vif = "nbo" + std::to_string(ns.AppNum) + "." + std::to_string(ns.OverlayNetworkList->size());
          s.Mac = "00:16:3e:00:00:01";
          ns.OverlayNetworkList->push_back(s);
        }
      }
      if (nc.UnderlayNetworkList) {
        for (const types::UnderlayNetworkConfig& ul : *nc.UnderlayNetworkList) {
          types::UnderlayNetworkStatus s;
          static_cast<types::UnderlayNetworkConfig&>(s) = ul;
          s.Bridge = "bu0";
          s.Vif = "nbu" + std::to_string(ns.AppNum) + "." + std::to_string(ns.UnderlayNetworkList->size());
          s.Mac = "00:16:3e:00:00:02";
          ns.UnderlayNetworkList->push_back(s);
        }
      }
      ns.OlNum = static_cast<int64_t>(ns.OverlayNetworkList->size());
      ns.UlNum = static_cast<int64_t>(ns.UnderlayNetworkList->size());
      writeStatus(statusPath, ns);
      break;
    }
    case kVmrunner: {
      types::DomainConfig dc;
      if (!readRecord(configPath, dc)) return;
      types::DomainStatus ds;
      ds.UUIDandVersion = dc.UUIDandVersion;
      ds.DisplayName = dc.DisplayName;
      ds.Activated = dc.Activate;
      ds.AppNum = dc.AppNum;
      ds.DomainName = dc.DisplayName;
      ds.DiskStatusList.emplace();
      if (dc.DiskConfigList) {
        for (const types::DiskConfig& disk : *dc.DiskConfigList) {
          types::DiskStatus d;
          d.ImageSha256 = disk.ImageSha256;
          d.ReadOnly = disk.ReadOnly;
          d.Format = disk.Format;
          // The same path at which the imgcheck double creates its empty image file.
          d.FileLocation = std::string(kVerifiedDir) + disk.ImageSha256 + "/image";
          d.ActiveFileLocation = d.FileLocation;
          // The first disk is xvda, the second xvdb; one letter is enough for 26 disks.
          d.Vdev = "xvd" + std::string(1, static_cast<char>('a' + ds.DiskStatusList->size()));
          ds.DiskStatusList->push_back(d);
        }
      }
      writeStatus(statusPath, ds);
      break;
    }
    default:
      return;
  }
  // Reached only after a status was written, so deletions, restart markers and unreadable configs
  // do not count.
  answers_++;
}

}  // namespace appsteward::testing
