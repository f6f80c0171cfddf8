// The per-domain directories of vmrunner and the process record in each.
#include "devkit/domainstate.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "types/log.h"
#include "types/recordfile.h"

namespace devkit {
namespace {

using types::log::Logf;

constexpr const char* kProcessFile = "process";
constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";

// This boot's identity: pids and start times only mean something within one boot. Where the
// service's sandbox hides /proc/sys it is unknown ("-"), and the records are trusted as /run is
// emptied at every boot.
const std::string& bootId() {
  static const std::string id = [] {
    types::Result<std::string> text = types::ReadRecordFile(kBootIdPath);
    std::string t = text ? *text : "-";
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t.empty() ? std::string("-") : t;
  }();
  return id;
}

// "<pid> <start time> <boot id> <kind>\n<config JSON>"
std::string encode(const SavedDomain& d) {
  return std::to_string(d.pid) + " " + std::to_string(d.startTime) + " " + bootId() + " " + d.kind + "\n" +
         d.config.EncodeJson();
}

types::Result<SavedDomain> decode(const std::string& key, const std::string& text) {
  size_t eol = text.find('\n');
  if (eol == std::string::npos) return types::Error{"no process line"};
  std::istringstream line(text.substr(0, eol));
  SavedDomain d;
  d.key = key;
  std::string boot;
  if (!(line >> d.pid >> d.startTime >> boot) || d.pid <= 0) return types::Error{"bad process line"};
  if (boot != bootId()) return types::Error{"recorded in an earlier boot"};
  // Records written before guests ran under QEMU name no kind: they are placeholders.
  if (!(line >> d.kind)) d.kind = kPlaceholderKind;
  if (d.kind != kPlaceholderKind && d.kind != kGuestKind) return types::Error{"unknown kind " + d.kind};
  if (!d.config.DecodeJson(text.substr(eol + 1))) return types::Error{"bad config"};
  if (d.config.Key() != key) return types::Error{"config of another domain"};
  return d;
}

}  // namespace

std::string DomainDirFor(const std::string& key) { return kDomainsDir + "/" + key; }

types::Status SaveDomain(const SavedDomain& domain) {
  std::string dir = DomainDirFor(domain.key);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return types::Error{types::SysErrorText("mkdir", dir, errno)};
  return types::WriteFileAtomic(dir + "/" + kProcessFile, encode(domain), "vmrunner", 0600);
}

std::vector<SavedDomain> LoadSavedDomains() {
  std::vector<SavedDomain> saved;
  DIR* d = ::opendir(kDomainsDir.c_str());
  if (d == nullptr) return saved;
  std::vector<std::string> keys;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name.rfind(types::TemporaryPrefix("vmrunner"), 0) != 0) keys.push_back(name);
  }
  ::closedir(d);
  for (const std::string& key : keys) {
    types::Result<std::string> text = types::ReadRecordFile(DomainDirFor(key) + "/" + kProcessFile);
    types::Result<SavedDomain> domain = text ? decode(key, *text) : types::Result<SavedDomain>(text.error());
    if (domain) {
      saved.push_back(std::move(*domain));
    } else {
      Logf("Domain directory {} removed: {}", DomainDirFor(key), domain.error().text);
      ForgetDomain(key);
    }
  }
  return saved;
}

void ForgetProcess(const std::string& key) {
  std::string path = DomainDirFor(key) + "/" + kProcessFile;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Logf("{}", types::SysErrorText("remove", path, errno));
}

void ForgetDomain(const std::string& key) {
  std::string dir = DomainDirFor(key);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && ::unlinkat(dirfd(d), name.c_str(), 0) != 0) {
        Logf("{}", types::SysErrorText("remove", dir + "/" + name, errno));
      }
    }
    ::closedir(d);
  }
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) Logf("{}", types::SysErrorText("remove", dir, errno));
}

}  // namespace devkit
