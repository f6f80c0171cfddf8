// vmrunner: runs each domain whose DomainConfig has Activate set as a supervised placeholder
// process (its pid is the DomainId), once every disk digest has its checked image; reports the
// domain in a DomainStatus, with LastErr when a disk is missing or the process ends on its
// own. A config that goes, or clears Activate, stops the process and removes the status.
#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "devkit/agentcommon.h"
#include "devkit/agentloop.h"
#include "devkit/domainprocess.h"
#include "devkit/layout.h"
#include "types/domaintypes.h"
#include "types/log.h"

namespace {

using types::DomainConfig;
using types::DomainStatus;
using types::log::Logf;

// The single checked file of a digest, or why there is none.
types::Result<std::string> checkedImage(const std::string& digest) {
  if (!types::IsSinglePathElement(digest))
    return types::Error{"ImageSha256 \"" + digest + "\" is not a single file name"};
  std::string dir = devkit::VerifiedDirFor(digest);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return types::Error{"no checked image for " + digest + " (" + dir + " is missing)"};
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  if (names.size() != 1) {
    return types::Error{"no checked image for " + digest + " (" + dir + " holds " + std::to_string(names.size()) +
                        " entries, not one)"};
  }
  std::string path = dir + "/" + names.front();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return types::Error{"no checked image for " + digest + " (" + path + " is not a regular file)"};
  }
  return path;
}

std::string vdevName(size_t i) {
  std::string suffix;
  for (size_t n = i + 1; n > 0; n = (n - 1) / 26) suffix.insert(suffix.begin(), static_cast<char>('a' + (n - 1) % 26));
  return "xvd" + suffix;
}

// Two configs describe the same domain when they differ at most in version and display name.
bool sameDomain(const DomainConfig& a, const DomainConfig& b) {
  DomainConfig x = a, y = b;
  x.UUIDandVersion = y.UUIDandVersion;
  x.DisplayName = y.DisplayName;
  return x == y;
}

class Vmrunner {
 public:
  explicit Vmrunner(const devkit::AgentPaths& paths) : paths_(paths) {}

  void handleCreate(const std::string& statusPath, types::KelConfig& record) {
    auto& config = devkit::As<DomainConfig>(record, "DomainConfig");
    Logf("handleCreate for {}", config.Key());
    apply(statusPath, config);
  }

  void handleModify(const std::string& statusPath, types::KelConfig& record, types::KelStatus& status) {
    auto& config = devkit::As<DomainConfig>(record, "DomainConfig");
    devkit::As<DomainStatus>(status, "DomainStatus");
    Logf("handleModify for {}", config.Key());
    apply(statusPath, config);
  }

  void handleDelete(const std::string& statusPath, types::KelStatus& record) {
    auto& status = devkit::As<DomainStatus>(record, "DomainStatus");
    std::string key = status.Key();
    Logf("handleDelete for {}", key);
    stop(key);
    devkit::RemoveStatusFile(statusPath);
    Logf("handleDelete done for {}", key);
  }

  // A child ended: report every domain whose process is gone.
  void handleChildExit() {
    for (auto& [key, domain] : domains_) {
      if (domain.pid == 0) continue;
      std::optional<std::string> how = devkit::ReapIfEnded(domain.pid);
      if (!how) continue;
      Logf("Domain {} (process {}) {}", domain.status.DomainName, domain.pid, *how);
      domain.status.Activated = false;
      domain.status.LastErr = "domain " + domain.status.DomainName + " (process " + std::to_string(domain.pid) +
                              ") stopped unexpectedly: " + *how;
      domain.status.LastErrTime = types::Time::Now();
      domain.status.DomainId = 0;
      domain.pid = 0;
      devkit::WriteStatusFile(statusPathFor(key), domain.status, paths_.name);
    }
  }

 private:
  struct Domain {
    pid_t pid = 0;  // 0: not running
    DomainConfig config;
    DomainStatus status;
  };

  std::string statusPathFor(const std::string& key) const { return paths_.statusDir + "/" + key + ".json"; }

  void apply(const std::string& statusPath, const DomainConfig& config) {
    std::string key = config.Key();
    if (!config.Activate) {
      stop(key);
      devkit::RemoveStatusFile(statusPath);  // an inactive domain has no status
      return;
    }
    auto held = domains_.find(key);
    if (held != domains_.end() && held->second.pid != 0 && sameDomain(held->second.config, config)) {
      held->second.config = config;
      held->second.status.UUIDandVersion = config.UUIDandVersion;
      held->second.status.DisplayName = config.DisplayName;
      devkit::WriteStatusFile(statusPath, held->second.status, paths_.name);
      return;
    }
    stop(key);
    Domain domain;
    domain.config = config;
    DomainStatus& s = domain.status;
    s.UUIDandVersion = config.UUIDandVersion;
    s.DisplayName = config.DisplayName;
    s.AppNum = config.AppNum;
    s.DomainName = (config.DisplayName.empty() ? key : config.DisplayName) + "." + std::to_string(config.AppNum);
    s.DiskStatusList.emplace();
    std::string problem;
    if (config.DiskConfigList) {
      for (size_t i = 0; i < config.DiskConfigList->size(); ++i) {
        const types::DiskConfig& disk = (*config.DiskConfigList)[i];
        types::DiskStatus ds;
        ds.ImageSha256 = disk.ImageSha256;
        ds.ReadOnly = disk.ReadOnly;
        ds.Preserve = disk.Preserve;
        ds.Format = disk.Format;
        ds.Devtype = disk.Devtype;
        ds.Vdev = vdevName(i);
        types::Result<std::string> file = checkedImage(disk.ImageSha256);
        if (file) {
          ds.FileLocation = *file;
          ds.ActiveFileLocation = *file;
        } else if (problem.empty()) {
          problem = "disk " + ds.Vdev + ": " + file.error().text;
        }
        s.DiskStatusList->push_back(std::move(ds));
      }
    }
    if (problem.empty()) {
      types::Result<pid_t> pid = devkit::StartPlaceholder(s.DomainName);
      if (pid) {
        domain.pid = *pid;
        s.Activated = true;
        s.DomainId = *pid;
        Logf("Domain {} of {} runs as process {}", s.DomainName, key, *pid);
      } else {
        problem = pid.error().text;
      }
    }
    if (!problem.empty()) {
      Logf("Domain {} of {} not started: {}", s.DomainName, key, problem);
      s.LastErr = problem;
      s.LastErrTime = types::Time::Now();
    }
    devkit::WriteStatusFile(statusPath, s, paths_.name);
    domains_[key] = std::move(domain);
  }

  void stop(const std::string& key) {
    auto held = domains_.find(key);
    if (held == domains_.end()) return;
    if (held->second.pid != 0) {
      Logf("Stopping domain {} (process {})", held->second.status.DomainName, held->second.pid);
      devkit::StopPlaceholder(held->second.pid);
    }
    domains_.erase(held);
  }

  const devkit::AgentPaths& paths_;
  std::map<std::string, Domain> domains_;
};

}  // namespace

int main(int argc, char** argv) {
  devkit::ParseCommandLine(argc, argv, "vmrunner",
                           "Runs each activated domain as a supervised placeholder process and reports it\nin a domain "
                           "status (a reference sibling agent).");
  devkit::AgentPaths paths = devkit::PathsFor("vmrunner");
  devkit::PrepareAgent(paths);
  devkit::AgentLoop loop(paths);
  Vmrunner vmrunner(loop.paths());
  const int childExits = devkit::StartChildWatch();
  loop.AddDescriptor(childExits, [&] {
    devkit::DrainChildWatch(childExits);
    vmrunner.handleChildExit();
  });
  devkit::ConfigHandlers handlers{
      [&](const std::string& p, types::KelConfig& c) { vmrunner.handleCreate(p, c); },
      [&](const std::string& p, types::KelConfig& c, types::KelStatus& s) { vmrunner.handleModify(p, c, s); },
      [&](const std::string& p, types::KelStatus& s) { vmrunner.handleDelete(p, s); }, nullptr};
  loop.Run<DomainConfig, DomainStatus>(handlers);
}
