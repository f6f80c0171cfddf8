// vmrunner: runs each domain whose DomainConfig has Activate set as a supervised placeholder
// process (its pid is the DomainId), once every disk digest has its checked image; reports the
// domain in a DomainStatus, with LastErr when a disk is missing or the process ends on its
// own. A config that goes, or clears Activate, stops the process and removes the status.
// Domain processes outlive vmrunner: a restarted vmrunner takes over those an earlier run
// recorded (devkit/domainstate.h) when their config is still the one they run.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <unordered_map>

#include "devkit/agentcommon.h"
#include "devkit/agentloop.h"
#include "devkit/domainprocess.h"
#include "devkit/domainstate.h"
#include "devkit/layout.h"
#include "types/dirs.h"
#include "types/domaintypes.h"
#include "types/log.h"
#include "types/recordfile.h"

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
  Vmrunner(const devkit::AgentPaths& paths, devkit::ProcessWatch& watch) : paths_(paths), watch_(watch) {}

  // Before the config replay: the domain processes that an earlier run recorded, still running
  // or not. Each waits for its config, which takes it over or stops it.
  void findEarlierDomains() {
    for (devkit::SavedDomain& saved : devkit::LoadSavedDomains()) {
      Earlier earlier;
      types::Result<devkit::DomainProcess> process = devkit::TakeOverProcess(saved.pid, saved.startTime);
      if (process) {
        earlier.process = *process;
        Logf("Found domain process {} of {}", saved.pid, saved.key);
      } else {
        Logf("Domain process {} of {} ended while vmrunner was not running", saved.pid, saved.key);
      }
      earlier.saved = std::move(saved);
      std::string key = earlier.saved.key;
      earlier_[key] = std::move(earlier);
    }
  }

  void handleCreate(const std::string& statusPath, DomainConfig& config) {
    Logf("handleCreate for {}", config.Key());
    apply(statusPath, config, nullptr);
  }

  void handleModify(const std::string& statusPath, DomainConfig& config, DomainStatus& published) {
    Logf("handleModify for {}", config.Key());
    apply(statusPath, config, &published);
  }

  void handleDelete(const std::string& statusPath, DomainStatus& status) {
    std::string key = status.Key();
    Logf("handleDelete for {}", key);
    stop(key);
    devkit::RemoveStatusFile(statusPath);
    Logf("handleDelete done for {}", key);
  }

  // The replay is complete: an earlier domain whose config is gone is not wanted any more.
  void handleInitialScanDone() {
    while (!earlier_.empty()) {
      Logf("Domain process {} of {} has no config", earlier_.begin()->second.saved.pid, earlier_.begin()->first);
      stop(earlier_.begin()->first);
    }
  }

  // Domain processes ended: report each domain whose process is gone.
  void handleEnded() {
    for (int pidfd : watch_.Ended()) {
      auto owner = byPidfd_.find(pidfd);
      if (owner == byPidfd_.end()) continue;
      std::string key = owner->second;
      byPidfd_.erase(owner);
      Domain& domain = domains_.at(key);
      pid_t pid = domain.process.pid;
      reportEnded(key, domain, pid, devkit::CollectEnded(domain.process));
    }
  }

 private:
  struct Domain {
    devkit::DomainProcess process;  // pid 0: not running
    DomainConfig config;
    DomainStatus status;
  };
  // A domain that an earlier run of vmrunner started, not yet claimed by its config.
  struct Earlier {
    devkit::SavedDomain saved;
    devkit::DomainProcess process;  // pid 0: it ended while vmrunner was not running
  };

  std::string statusPathFor(const std::string& key) const { return paths_.statusDir + "/" + key + ".json"; }

  void apply(const std::string& statusPath, const DomainConfig& config, const DomainStatus* published) {
    std::string key = config.Key();
    if (!config.Activate) {
      stop(key);
      devkit::RemoveStatusFile(statusPath);  // an inactive domain has no status
      return;
    }
    auto held = domains_.find(key);
    if (held != domains_.end() && held->second.process.pid != 0 && sameDomain(held->second.config, config)) {
      held->second.config = config;
      held->second.status.UUIDandVersion = config.UUIDandVersion;
      held->second.status.DisplayName = config.DisplayName;
      devkit::WriteStatusFile(statusPath, held->second.status, paths_.name);
      return;
    }
    auto earlier = earlier_.find(key);
    if (earlier != earlier_.end() && sameDomain(earlier->second.saved.config, config)) {
      Earlier e = std::move(earlier->second);
      earlier_.erase(earlier);
      takeOver(statusPath, config, published, e);
      return;
    }
    stop(key);
    start(statusPath, config);
  }

  void start(const std::string& statusPath, const DomainConfig& config) {
    std::string key = config.Key();
    Domain domain;
    domain.config = config;
    std::string problem;
    domain.status = newStatus(config, problem);
    DomainStatus& s = domain.status;
    if (problem.empty()) {
      types::Result<devkit::DomainProcess> process = devkit::StartPlaceholder(s.DomainName);
      if (process) {
        types::Status saved = devkit::SaveDomain({key, process->pid, process->startTime, config});
        if (saved) {
          domain.process = *process;
          watch(key, domain.process);
          s.Activated = true;
          s.DomainId = process->pid;
          Logf("Domain {} of {} runs as process {}", s.DomainName, key, process->pid);
        } else {
          // A process that a restarted vmrunner could not find again is not started.
          devkit::EndProcess(*process);
          devkit::ForgetDomain(key);
          problem = "cannot record the domain process: " + saved.error().text;
        }
      } else {
        problem = process.error().text;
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

  // The status of a domain about to start, with its disks; `problem` tells why it cannot.
  static DomainStatus newStatus(const DomainConfig& config, std::string& problem) {
    std::string key = config.Key();
    DomainStatus s;
    s.UUIDandVersion = config.UUIDandVersion;
    s.DisplayName = config.DisplayName;
    s.AppNum = config.AppNum;
    s.DomainName = (config.DisplayName.empty() ? key : config.DisplayName) + "." + std::to_string(config.AppNum);
    s.DiskStatusList.emplace();
    if (!config.DiskConfigList) return s;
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
    return s;
  }

  // The domain an earlier run started, under the config it runs: its process is kept and the
  // status it published stays as it was.
  void takeOver(const std::string& statusPath, const DomainConfig& config, const DomainStatus* published,
                Earlier& earlier) {
    std::string key = config.Key();
    Domain domain;
    domain.config = config;
    if (published != nullptr && published->DomainId == earlier.saved.pid) {
      domain.status = *published;
    } else {
      std::string ignored;  // it runs: whatever its disks are now, they were there when it started
      domain.status = newStatus(config, ignored);
      domain.status.Activated = true;
      domain.status.DomainId = earlier.saved.pid;
    }
    domain.status.UUIDandVersion = config.UUIDandVersion;
    domain.status.DisplayName = config.DisplayName;
    Domain& held = domains_[key] = std::move(domain);
    if (earlier.process.pid == 0) {
      reportEnded(key, held, earlier.saved.pid, "ended while vmrunner was not running");
      return;
    }
    held.process = earlier.process;
    watch(key, held.process);
    Logf("Domain {} of {} taken over: process {}", held.status.DomainName, key, held.process.pid);
    if (published == nullptr || published->EncodeJson() != held.status.EncodeJson()) {
      devkit::WriteStatusFile(statusPath, held.status, paths_.name);
    }
  }

  void watch(const std::string& key, const devkit::DomainProcess& process) {
    watch_.Add(process.pidfd);
    byPidfd_[process.pidfd] = key;
  }

  void reportEnded(const std::string& key, Domain& domain, pid_t pid, const std::string& how) {
    Logf("Domain {} (process {}) {}", domain.status.DomainName, pid, how);
    domain.status.Activated = false;
    domain.status.LastErr =
        "domain " + domain.status.DomainName + " (process " + std::to_string(pid) + ") stopped unexpectedly: " + how;
    domain.status.LastErrTime = types::Time::Now();
    domain.status.DomainId = 0;
    devkit::ForgetDomain(key);
    devkit::WriteStatusFile(statusPathFor(key), domain.status, paths_.name);
  }

  void stop(const std::string& key) {
    auto earlier = earlier_.find(key);
    if (earlier != earlier_.end()) {
      if (earlier->second.process.pid != 0) {
        Logf("Stopping domain process {} of {}", earlier->second.process.pid, key);
        devkit::EndProcess(earlier->second.process);
      }
      devkit::ForgetDomain(key);
      earlier_.erase(earlier);
    }
    auto held = domains_.find(key);
    if (held == domains_.end()) return;
    devkit::DomainProcess& process = held->second.process;
    if (process.pid != 0) {
      Logf("Stopping domain {} (process {})", held->second.status.DomainName, process.pid);
      watch_.Remove(process.pidfd);
      byPidfd_.erase(process.pidfd);
      devkit::EndProcess(process);
      devkit::ForgetDomain(key);
    }
    domains_.erase(held);
  }

  const devkit::AgentPaths& paths_;
  devkit::ProcessWatch& watch_;
  std::map<std::string, Domain> domains_;
  std::map<std::string, Earlier> earlier_;
  std::unordered_map<int, std::string> byPidfd_;  // the domain of each watched process
};

// One pidfd per running domain: the soft limit on descriptors is raised to the hard one.
void allowDescriptorsForDomains() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  devkit::RunPlaceholderIfAsked(argc, argv);
  devkit::ParseCommandLine(argc, argv, "vmrunner",
                           "Runs each activated domain as a supervised placeholder process and reports it\nin a domain "
                           "status (a reference sibling agent).");
  devkit::AgentPaths paths = devkit::PathsFor("vmrunner");
  devkit::PrepareAgent(paths);
  types::Status domainsDir = types::PrepareDirectory(devkit::kDomainsDir, true);
  if (!domainsDir) types::log::Fatalf("{}", domainsDir.error().text);
  types::RemoveStaleTemporaries(devkit::kDomainsDir, paths.name);
  allowDescriptorsForDomains();
  devkit::AgentLoop loop(paths);
  devkit::ProcessWatch watch;
  Vmrunner vmrunner(loop.paths(), watch);
  vmrunner.findEarlierDomains();
  loop.AddDescriptor(watch.fd(), [&] { vmrunner.handleEnded(); });
  loop.Run<DomainConfig, DomainStatus>({
      .create = [&](const std::string& p, DomainConfig& c) { vmrunner.handleCreate(p, c); },
      .modify = [&](const std::string& p, DomainConfig& c, DomainStatus& s) { vmrunner.handleModify(p, c, s); },
      .remove = [&](const std::string& p, DomainStatus& s) { vmrunner.handleDelete(p, s); },
      .scanDone = [&] { vmrunner.handleInitialScanDone(); },
  });
}
