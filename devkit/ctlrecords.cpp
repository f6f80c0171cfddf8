// Reading and writing the records stewardctl works with.
#include "devkit/ctlrecords.h"

#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "devkit/imagecheck.h"
#include "types/dirs.h"
#include "types/recordfile.h"

namespace devkit::ctl {
namespace {

// Keys of the *.json files of a directory.
std::vector<std::string> jsonKeys(const std::string& dir) {
  std::vector<std::string> keys;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return keys;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > 5 && name.ends_with(".json") && name[0] != '.') keys.emplace_back(name.substr(0, name.size() - 5));
  }
  ::closedir(d);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

template <class T>
std::optional<T> ReadRecord(const std::string& path) {
  types::Result<std::string> text = types::ReadRecordFile(path);
  if (!text) return std::nullopt;
  T record;
  if (!record.DecodeJson(*text)) return std::nullopt;
  return record;
}
template std::optional<types::AppInstanceConfig> ReadRecord(const std::string&);
template std::optional<types::AppInstanceStatus> ReadRecord(const std::string&);
template std::optional<types::AppNetworkStatus> ReadRecord(const std::string&);
template std::optional<types::DomainStatus> ReadRecord(const std::string&);
template std::optional<types::EIDStatus> ReadRecord(const std::string&);

std::optional<Instance> ReadInstance(const std::string& uuid) {
  Instance inst{uuid, ReadRecord<types::AppInstanceConfig>(kConfigDir + "/" + uuid + ".json"),
                ReadRecord<types::AppInstanceStatus>(kStatusDir + "/" + uuid + ".json"), std::nullopt, std::nullopt};
  if (!inst.config && !inst.status) return std::nullopt;
  inst.network = ReadRecord<types::AppNetworkStatus>(kNetweaverStatusDir + "/" + uuid + ".json");
  inst.domain = ReadRecord<types::DomainStatus>(kVmrunnerStatusDir + "/" + uuid + ".json");
  return inst;
}

std::vector<Instance> ReadInstances() {
  std::set<std::string> uuids;
  for (const std::string& k : jsonKeys(kConfigDir)) uuids.insert(k);
  for (const std::string& k : jsonKeys(kStatusDir)) uuids.insert(k);
  std::vector<Instance> out;
  for (const std::string& u : uuids) {
    if (std::optional<Instance> inst = ReadInstance(u)) out.push_back(std::move(*inst));
  }
  return out;
}

std::vector<types::EIDStatus> ReadEids() {
  std::vector<types::EIDStatus> out;
  for (const std::string& k : jsonKeys(kKeymintStatusDir)) {
    if (auto s = ReadRecord<types::EIDStatus>(kKeymintStatusDir + "/" + k + ".json")) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<std::string> CheckConfig(const types::AppInstanceConfig& config) {
  std::vector<std::string> problems;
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
      if (!iids.insert(iid).second) {
        problems.push_back("OverlayNetworkList[" + std::to_string(i) + "].IID " + std::to_string(iid) +
                           " is used by an earlier overlay");
      }
    }
  }
  return problems;
}

types::Result<std::string> SubmitConfig(const types::AppInstanceConfig& config) {
  types::Status trusted = types::CheckTrustedDirectory(kConfigDir);
  if (!trusted) {
    if (!types::PathExists(kConfigDir)) {
      return types::Error{"appsteward's config directory " + kConfigDir + " does not exist: is appsteward running?"};
    }
    return trusted.error();
  }
  std::string uuid = config.UUIDandVersion.UUID.String();
  std::string path = kConfigDir + "/" + uuid + ".json";
  std::string json = config.EncodeJson();
  if (auto held = ReadRecord<types::AppInstanceConfig>(path)) {
    if (held->EncodeJson() == json) return std::string("unchanged");
    if (held->UUIDandVersion.Version == config.UUIDandVersion.Version) {
      return types::Error{"instance " + uuid + " already has version \"" + config.UUIDandVersion.Version +
                          "\" with other content; give the changed config a new Version"};
    }
  }
  types::Status s = types::WriteFileAtomic(path, json, "stewardctl", 0644);
  if (!s) return s.error();
  return std::string("applied");
}

types::Status DeleteConfig(const std::string& uuid) {
  std::string path = kConfigDir + "/" + uuid + ".json";
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return types::Error{"no config for instance " + uuid};
    return types::Error{types::SysErrorText("remove", path, errno)};
  }
  return {};
}

std::string StateName(types::SwState state) {
  switch (state) {
    case types::SwStateInitial: return "initial";
    case types::SwStateFailed: return "failed";
    case types::SwStateDownloading: return "downloading";
    case types::SwStateDownloaded: return "downloaded";
    case types::SwStateVerified: return "verified";
    case types::SwStateInstalled: return "installed";
    default: return "state " + std::to_string(static_cast<int>(state));
  }
}

std::string CertificateSubject(const types::Bytes& pem) {
  if (!pem || pem->empty()) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  if (!bio) return "";
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return "(unreadable certificate)";
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

types::AppInstanceStatus WithoutSecrets(types::AppInstanceStatus status) {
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
        if (!server.Credential.empty()) server.Credential = "(withheld)";
      }
    }
  }
  return status;
}

}  // namespace devkit::ctl
