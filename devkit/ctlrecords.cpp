// Reading and writing the records stewardctl works with.
#include "devkit/ctlrecords.h"

#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "devkit/ctldirectory.h"
#include "devkit/imagecheck.h"
#include "types/dirs.h"
#include "types/instancebounds.h"
#include "types/recordfile.h"

namespace devkit::ctl {
namespace {

// Keys of the *.json files of a directory; the error says why the directory cannot be listed.
types::Result<std::vector<std::string>> jsonKeys(const std::string& dir, const std::string& agent) {
  // Checked before opendir, so that a missing or forbidden directory gets the message that names
  // the agent or the user to run as.
  if (types::Status readable = CheckAgentDirectory(dir, agent); !readable) return readable.error();
  std::vector<std::string> keys;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return types::Error{types::SysErrorText("list", dir, errno)};
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // More than 5 characters means that something stands before ".json", so the key is not empty.
    // Names with a leading dot are no records here.
    if (name.size() > 5 && name.ends_with(".json") && name[0] != '.')
      keys.emplace_back(name.substr(0, name.size() - 5));
  }
  ::closedir(d);
  // readdir returns names in no particular order; sorting makes repeated listings agree.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Reads one record file: nullopt when it is not there, the record, or in `error` why it is
// there but cannot be read or decoded.
template <class T>
std::optional<T> readRecordFile(const std::string& path, std::string& error) {
  struct stat st;
  // lstat does not follow a link, so a dangling one counts as present and goes on to the reader.
  // Absence leaves `error` untouched, which is how ReadInstance tells a missing record from a
  // broken one. Other lstat failures are left for the reader to meet.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  types::Result<std::string> text = types::ReadRecordFile(path);
  if (!text) {
    error = text.error().text;
    return std::nullopt;
  }
  T record;
  if (types::Status s = record.DecodeJson(*text); !s) {
    error = path + " does not decode: " + s.error().text;
    return std::nullopt;
  }
  return record;
}

// The age of a file by its modification time; 0 when it cannot be looked at, and negative when
// that time lies ahead of the clock. Neither makes NotAnswering report a silent agent.
double secondsSinceWritten(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond part may be negative and corrects the seconds: from 8.9 to 10.2 is 2 - 0.7 =
  // 1.3.
  return static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) + (now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
}

// The config's name wins, even over a differing one in the status; ResolveInstance therefore tests
// the status's name as well.
std::string displayNameOf(const Instance& inst) {
  if (inst.config) return inst.config->DisplayName;
  return inst.status ? inst.status->DisplayName : "";
}

// The user who owns `path`, or of its parent where `path` itself cannot be looked at.
std::string ownerOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    size_t slash = path.rfind('/');
    // A path directly below the root, or one without a slash, has no parent to try, and the owner
    // stays unknown.
    if (slash == std::string::npos || slash == 0 || ::stat(path.substr(0, slash).c_str(), &st) != 0) return "";
  }
  if (struct passwd* pw = ::getpwuid(st.st_uid)) return pw->pw_name;
  // A uid without a passwd entry is still worth showing as a number.
  return "uid " + std::to_string(st.st_uid);
}

types::Error permissionDenied(const std::string& dir) {
  std::string owner = ownerOf(dir);
  return types::Error{"permission denied on " + dir + ": run stewardctl as the user the agents run as" +
                      (owner.empty() ? "" : " (" + owner + ")")};
}

// Modification time in seconds since the epoch, or 0 on failure. With 0, the elapsed time in
// FiguresOf comes out negative for a download begun after 1970, and the rate stays unknown.
double writtenAt(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// The fetcher's status of each image of the instance, where the fetcher publishes one.
std::vector<ImageFetch> readFetches(const Instance& inst) {
  // One entry is pushed per storage status, even where no fetcher status is found, so that
  // positions here match those of StorageStatusList. DownloadsOf depends on that when it looks up
  // MaxSize by index.
  std::vector<ImageFetch> out;
  if (!inst.status || !inst.status->StorageStatusList) return out;
  for (const auto& ss : *inst.status->StorageStatusList) {
    ImageFetch fetch;
    std::string name = types::UrlToSafename(ss->DownloadURL, ss->ImageSha256);
    // The name becomes part of a path, and one with more than one element would lead out of the
    // fetcher's directory. Such an image keeps an empty entry.
    if (types::IsSinglePathElement(name)) {
      std::string path = kFetcherStatusDir + "/" + name + ".json";
      // A fetcher status that cannot be read or decoded is shown like one not published yet; it
      // does not fail the instance.
      std::string ignored;
      fetch.status = readRecordFile<types::FetcherStatus>(path, ignored);
      if (fetch.status) fetch.writtenUnixSeconds = writtenAt(path);
    }
    out.push_back(std::move(fetch));
  }
  return out;
}

}  // namespace

// Tells apart the reasons a directory cannot be used, so that the user learns what to do: start
// the agent, or run as another user. jsonKeys, ReadInstance, PlanSubmit and DeleteConfig call it
// before they touch the directory's files.
types::Status CheckAgentDirectory(const std::string& dir, const std::string& agent) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return types::Error{dir + " does not exist: " + agent + " has never run on this machine (start it first)"};
    }
    if (errno == EACCES) {
      return permissionDenied(dir);
    }
    return types::Error{types::SysErrorText("stat", dir, errno)};
  }
  // stat needs no permission on the directory itself, so success above proves little. Listing
  // names takes R_OK, and reaching the files behind them takes X_OK.
  if (::access(dir.c_str(), R_OK | X_OK) != 0) {
    if (errno == EACCES) {
      return permissionDenied(dir);
    }
    return types::Error{types::SysErrorText("access", dir, errno)};
  }
  return {};
}

// For callers to whom a missing record and an unreadable one are the same: both give nullopt, and
// the reason is dropped.
template <class T>
std::optional<T> ReadRecord(const std::string& path) {
  std::string ignored;
  return readRecordFile<T>(path, ignored);
}
// The template's body is in this source file, so other sources can link only to the types
// instantiated here. A further record type needs its own line.
template std::optional<types::AppInstanceConfig> ReadRecord(const std::string&);
template std::optional<types::AppInstanceStatus> ReadRecord(const std::string&);
template std::optional<types::AppNetworkStatus> ReadRecord(const std::string&);
template std::optional<types::DomainStatus> ReadRecord(const std::string&);
template std::optional<types::EIDStatus> ReadRecord(const std::string&);

// Three outcomes: an error when a directory of appsteward cannot be used, an empty optional when
// there is no such instance, and otherwise the instance. A config or status that does not decode
// is no error of the call; its reason stays in configError or statusError.
types::Result<std::optional<Instance>> ReadInstance(const std::string& uuid) {
  for (const std::string& dir : {kConfigDir, kStatusDir}) {
    if (types::Status readable = CheckAgentDirectory(dir, kAppsteward); !readable) return readable.error();
  }
  Instance inst;
  inst.uuid = uuid;
  const std::string configPath = kConfigDir + "/" + uuid + ".json";
  inst.config = readRecordFile<types::AppInstanceConfig>(configPath, inst.configError);
  inst.configAgeSeconds = secondsSinceWritten(configPath);
  inst.status = readRecordFile<types::AppInstanceStatus>(kStatusDir + "/" + uuid + ".json", inst.statusError);
  // A status file that is there but broken still makes an instance, so that its error can be
  // shown.
  if (!inst.HasConfigFile() && !inst.status && inst.statusError.empty()) return std::optional<Instance>();
  // The networks and the domain are shown where their agents run and publish.
  inst.network = ReadRecord<types::AppNetworkStatus>(kNetweaverStatusDir + "/" + uuid + ".json");
  inst.domain = ReadRecord<types::DomainStatus>(kVmrunnerStatusDir + "/" + uuid + ".json");
  // Has to follow the reading of the status, whose storage list says which fetcher files to look
  // for.
  inst.fetches = readFetches(inst);
  return std::optional<Instance>(std::move(inst));
}

types::Result<std::vector<Instance>> ReadInstances() {
  // The union of both directories: an instance with just a config (not answered yet) or just a
  // status (config deleted) is listed too. The set drops duplicates and sorts by UUID.
  std::set<std::string> uuids;
  for (const std::string& dir : {kConfigDir, kStatusDir}) {
    types::Result<std::vector<std::string>> keys = jsonKeys(dir, kAppsteward);
    if (!keys) return keys.error();
    uuids.insert(keys->begin(), keys->end());
  }
  std::vector<Instance> out;
  for (const std::string& u : uuids) {
    types::Result<std::optional<Instance>> inst = ReadInstance(u);
    if (!inst) return inst.error();
    // The files may vanish between the listing and this read; the instance is then left out.
    if (*inst) out.push_back(std::move(**inst));
  }
  return out;
}

std::string NoInstanceText(const std::string& arg) { return "no instance has the name or UUID prefix \"" + arg + "\""; }

types::Result<std::string> ResolveInstance(const std::string& arg) {
  // A whole UUID is returned in its canonical form without a look at the directories, so success
  // does not prove that the instance exists.
  if (types::Result<types::Uuid> u = types::ParseUuid(arg)) return u->String();
  types::Result<std::vector<Instance>> all = ReadInstances();
  if (!all) return all.error();
  // Every instance the argument can mean, with how it means it; a name and a prefix count alike,
  // so neither wins over the other without a word.
  std::vector<std::pair<std::string, std::string>> found;  // uuid, "DisplayName" or "UUID prefix"
  for (const Instance& inst : *all) {
    // Every UUID starts with the empty string, and an instance without a name would equal it; an
    // empty argument has to match nothing.
    if (arg.empty()) break;
    // After a rename the status may still carry the old name, and either one finds the instance.
    // The `else` below keeps an instance that matches by name and by prefix from counting twice
    // and looking ambiguous.
    const bool named = displayNameOf(inst) == arg || (inst.status && inst.status->DisplayName == arg);
    if (named) {
      found.emplace_back(inst.uuid, "DisplayName");
    } else if (inst.uuid.starts_with(arg)) {
      found.emplace_back(inst.uuid, "UUID prefix");
    }
  }
  if (found.size() == 1) return found[0].first;
  if (found.empty()) return types::Error{NoInstanceText(arg)};
  std::string which;
  for (const auto& [uuid, how] : found) which += (which.empty() ? " " : ", ") + uuid + " (" + how + ")";
  return types::Error{"\"" + arg + "\" is ambiguous: it names " + std::to_string(found.size()) + " instances:" + which +
                      "; give the whole UUID (or a longer prefix)"};
}

// Without a config there is nothing to answer, so an instance that has just a status left is not
// waiting.
bool AwaitsAnswer(const Instance& inst) { return inst.config && !inst.StatusIsCurrent(); }

// The wait is counted from the last write of the config file, so each new version starts it
// afresh.
bool NotAnswering(const Instance& inst) { return AwaitsAnswer(inst) && inst.configAgeSeconds > kAnswerWithinSeconds; }

// Dereferences `config` untested: call it when NotAnswering or AwaitsAnswer holds, as both require
// a config.
std::string NotAnsweringText(const Instance& inst) {
  std::string text = "appsteward has not answered version " + inst.config->UUIDandVersion.Version + " for " +
                     std::to_string(static_cast<long>(inst.configAgeSeconds)) + " s";
  if (inst.status) {
    text += " (its status still shows version " + inst.status->UUIDandVersion.Version + ")";
  } else {
    text += " (no status published yet)";
  }
  return text + "; is appsteward running, and not stopped?";
}

types::Result<std::vector<types::EIDStatus>> ReadEids() {
  types::Result<std::vector<std::string>> keys = jsonKeys(kKeymintStatusDir, "keymint");
  if (!keys) return keys.error();
  std::vector<types::EIDStatus> out;
  for (const std::string& k : *keys) {
    // A record that cannot be read or decoded is left out, and the others are still returned.
    if (auto s = ReadRecord<types::EIDStatus>(kKeymintStatusDir + "/" + k + ".json")) out.push_back(std::move(*s));
  }
  return out;
}

// Collects the problems instead of stopping at the first, so that one run shows them together; an
// empty list means none was found. It looks at the config alone, while PlanSubmit compares it with
// what is stored.
std::vector<std::string> CheckConfig(const types::AppInstanceConfig& config) {
  std::vector<std::string> problems;
  if (types::Status bounded = types::CheckInstanceConfigBounds(config); !bounded) {
    problems.push_back(bounded.error().text + " (appsteward refuses a config past its bounds)");
    return problems;  // listing every entry of an oversized list helps no one
  }
  if (config.UUIDandVersion.UUID == types::Uuid{}) problems.push_back("UUIDandVersion.UUID is missing");
  if (config.UUIDandVersion.Version.empty()) {
    problems.push_back("UUIDandVersion.Version is empty: give every config a version, and each change a new one");
  }
  if (config.StorageConfigList) {
    for (size_t i = 0; i < config.StorageConfigList->size(); ++i) {
      const types::StorageConfig& sc = (*config.StorageConfigList)[i];
      std::string at = "StorageConfigList[" + std::to_string(i) + "]";
      if (sc.DownloadURL.empty()) problems.push_back(at + ".DownloadURL is empty");
      if (!IsSha256Text(sc.ImageSha256)) {
        problems.push_back(at + ".ImageSha256 \"" + sc.ImageSha256 + "\" is not a SHA-256 digest (64 hex digits)");
      }
      // The empty target is accepted as well, though the message names just the four words.
      static const std::set<std::string> targets{"", "disk", "kernel", "ramdisk", "device_tree"};
      if (targets.count(sc.Target) == 0) {
        problems.push_back(at + ".Target \"" + sc.Target + "\" is none of disk, kernel, ramdisk, device_tree");
      }
    }
  }
  if (config.OverlayNetworkList) {
    std::set<uint32_t> iids;
    for (size_t i = 0; i < config.OverlayNetworkList->size(); ++i) {
      uint32_t iid = (*config.OverlayNetworkList)[i].IID;
      // `second` is false when the IID was there already, so the later entry is the one reported:
      // for 5, 7, 5 that is index 2.
      if (!iids.insert(iid).second) {
        problems.push_back("OverlayNetworkList[" + std::to_string(i) + "].IID " + std::to_string(iid) +
                           " is used by an earlier overlay");
      }
    }
  }
  return problems;
}

// Compares with the status and not with the previous config, because the status lists what the
// instance was created with. Returns the reason for the first difference found, or an empty
// string. Of the overlays just the number is compared, so changes within an entry pass.
std::string RefusedChange(const types::AppInstanceConfig& config, const types::AppInstanceStatus& status) {
  // A missing list counts as an empty one, so going from one to the other is no change.
  auto sizeOf = [](const auto& list) { return list ? list->size() : 0; };
  const std::string redo =
      "; appsteward keeps the images and overlays an instance was created with: delete the "
      "instance (stewardctl delete " +
      status.UUIDandVersion.UUID.String() + "), wait until it is gone, and apply again";
  size_t storage = sizeOf(config.StorageConfigList);
  if (storage != sizeOf(status.StorageStatusList)) {
    return "the storage list changed from " + std::to_string(sizeOf(status.StorageStatusList)) + " to " +
           std::to_string(storage) + " entries" + redo;
  }
  // Both lists have the same length here, so one index serves both; with 0 entries the loop does
  // not run and a missing list is not dereferenced.
  for (size_t i = 0; i < storage; ++i) {
    const types::StorageConfig& sc = (*config.StorageConfigList)[i];
    const types::StorageStatus& ss = *(*status.StorageStatusList)[i];
    if (sc.DownloadURL != ss.DownloadURL) {
      return "StorageConfigList[" + std::to_string(i) + "].DownloadURL changed from " + ss.DownloadURL + " to " +
             sc.DownloadURL + redo;
    }
    if (sc.ImageSha256 != ss.ImageSha256) {
      return "StorageConfigList[" + std::to_string(i) + "].ImageSha256 changed from " + ss.ImageSha256 + " to " +
             sc.ImageSha256 + redo;
    }
  }
  if (sizeOf(config.OverlayNetworkList) != sizeOf(status.EIDList)) {
    return "the overlay list changed from " + std::to_string(sizeOf(status.EIDList)) + " to " +
           std::to_string(sizeOf(config.OverlayNetworkList)) + " entries" + redo;
  }
  return {};
}

// Decides what a submit would do without writing: "unchanged", "applied", or an error with the
// reason. SubmitConfig acts on the answer, so a check added here holds for both.
types::Result<std::string> PlanSubmit(const types::AppInstanceConfig& config) {
  if (types::Status readable = CheckAgentDirectory(kConfigDir, kAppsteward); !readable) return readable.error();
  // CheckAgentDirectory asked for reading and searching; storing a file needs write permission
  // too. Failures other than EACCES are left to the steps that follow.
  if (::access(kConfigDir.c_str(), W_OK) != 0 && errno == EACCES) {
    return permissionDenied(kConfigDir);
  }
  // Opened just to learn whether it can be; the handle is dropped at once, and SubmitConfig opens
  // its own.
  if (types::Result<ConfigDirectory> dir = ConfigDirectory::Open(kConfigDir, kStatusDir); !dir) return dir.error();
  std::string uuid = config.UUIDandVersion.UUID.String();
  types::Result<std::optional<Instance>> held = ReadInstance(uuid);
  if (!held) return held.error();
  // A stored config that does not decode leaves `config` empty, so a new one may replace it
  // whatever its version.
  if (*held && (*held)->config) {
    const types::AppInstanceConfig& old = *(*held)->config;
    // Comparing the encoded text covers each field that would be written. It has to come before
    // the version test, or submitting the same config again would be refused as a reused version.
    if (old.EncodeJson() == config.EncodeJson()) return std::string("unchanged");
    if (old.UUIDandVersion.Version == config.UUIDandVersion.Version) {
      return types::Error{"instance " + uuid + " already has version \"" + config.UUIDandVersion.Version +
                          "\" with other content; give the changed config a new Version"};
    }
  }
  // Tested even when no config is left: while the status of a deleted instance remains, a config
  // with other images is still refused.
  if (*held && (*held)->status) {
    std::string refused = RefusedChange(config, *(*held)->status);
    if (!refused.empty()) return types::Error{"instance " + uuid + ": " + refused};
  }
  return std::string("applied");
}

types::Result<std::string> SubmitConfig(const types::AppInstanceConfig& config) {
  types::Result<std::string> plan = PlanSubmit(config);
  // An unchanged config is not written again; that would renew the file's modification time and
  // restart the wait that NotAnswering measures.
  if (!plan || *plan == "unchanged") return plan;
  types::Result<ConfigDirectory> dir = ConfigDirectory::Open(kConfigDir, kStatusDir);
  if (!dir) return dir.error();
  types::Status s = dir->Write(config.UUIDandVersion.UUID.String() + ".json", config.EncodeJson(), kConfigFileMode);
  if (!s) return s.error();
  return plan;
}

// Removes the config and leaves the status file alone, so ReadInstances goes on listing the
// instance for as long as a status is there.
types::Status DeleteConfig(const std::string& uuid) {
  if (types::Status readable = CheckAgentDirectory(kConfigDir, kAppsteward); !readable) return readable;
  types::Result<ConfigDirectory> dir = ConfigDirectory::Open(kConfigDir, kStatusDir);
  if (!dir) return dir.error();
  const std::string name = uuid + ".json";
  if (int err = 0; !dir->Remove(name, err)) {
    if (err == ENOENT) return types::Error{"no config for instance " + uuid};
    // Removing a file depends on the directory's permissions, not the file's; EPERM is what a
    // sticky directory gives for another user's file.
    if (err == EACCES || err == EPERM) return permissionDenied(kConfigDir);
    return types::Error{types::SysErrorText("remove", kConfigDir + "/" + name, err)};
  }
  return {};
}

std::string StateName(types::SwState state) {
  switch (state) {
    case types::SwStateInitial:
      return "initial";
    case types::SwStateFailed:
      return "failed";
    case types::SwStateDownloading:
      return "downloading";
    case types::SwStateDownloaded:
      return "downloaded";
    case types::SwStateVerified:
      return "verified";
    case types::SwStateInstalled:
      return "installed";
    default:
      // A state without a name here still shows its number.
      return "state " + std::to_string(static_cast<int>(state));
  }
}

// Gives an empty string where there is no certificate, and a note in brackets where there is one
// that does not parse. Of several certificates in the text, the first is used.
std::string CertificateSubject(const types::Bytes& pem) {
  if (!pem || pem->empty()) return "";
  // The BIO reads straight from the buffer of `pem` without copying it, so `pem` must outlive it,
  // as it does here.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  if (!bio) return "";
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return "(unreadable certificate)";
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // `data` points into the memory of `out`, which still owns it; the string has to be copied
  // before `out` is freed on return.
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

types::AppInstanceStatus WithoutSecrets(types::AppInstanceStatus status) {
  // The EID entries are reached through pointers, so the keys are cleared in a deep copy, not in
  // entries the caller may still be using.
  types::AppInstanceStatus copy = types::DeepCopy(status);
  if (copy.EIDList) {
    for (auto& e : *copy.EIDList) {
      if (e && e->PemPrivateKey) e->PemPrivateKey.reset();
    }
  }
  return copy;
}

types::AppNetworkStatus WithoutSecrets(types::AppNetworkStatus status) {
  if (status.OverlayNetworkList) {
    for (auto& ol : *status.OverlayNetworkList) {
      if (!ol.LispServers) continue;
      for (auto& server : *ol.LispServers) {
        // The marker shows that a credential is set without showing it; an empty one stays empty,
        // so the two cases can be told apart.
        if (!server.Credential.empty()) server.Credential = "(withheld)";
      }
    }
  }
  return status;
}

}  // namespace devkit::ctl
