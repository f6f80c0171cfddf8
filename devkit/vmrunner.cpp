// vmrunner: runs each domain whose DomainConfig has Activate set, once every disk digest has its
// checked image: as a QEMU guest (kernel, ramdisk, disks, memory and processors from the config;
// under KVM where a trial at start shows it works, else under TCG), or with --placeholder as a
// placeholder process. The process's pid is the DomainId. It reports the domain in a
// DomainStatus, with LastErr when the domain cannot start or ends on its own. A config that goes,
// or clears Activate, stops the domain (a guest is asked to power off first) and removes the
// status once it has ended. Domain processes outlive vmrunner: a restarted vmrunner takes over
// those an earlier run recorded (devkit/domainstate.h) when their config is still the one they
// run.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "devkit/accelprobe.h"
#include "devkit/agentcommon.h"
#include "devkit/agentloop.h"
#include "devkit/console.h"
#include "devkit/descriptorset.h"
#include "devkit/domainprocess.h"
#include "devkit/domainstate.h"
#include "devkit/layout.h"
#include "devkit/qemucommand.h"
#include "devkit/qmp.h"
#include "devkit/unixsocket.h"
#include "types/dirs.h"
#include "types/domaintypes.h"
#include "types/log.h"
#include "types/recordfile.h"

namespace {

using types::DomainConfig;
using types::DomainStatus;
using types::log::Logf;
using Clock = std::chrono::steady_clock;

// How long a guest has to power off after the ACPI power button before QEMU is ended.
constexpr std::chrono::seconds kGuestPowerOffGrace{30};
// Where a writable disk's temporary overlay lives (on disk, not in memory).
constexpr const char* kGuestScratchDir = "/var/tmp/vmrunner";
// How much of the end of QEMU's own output a LastErr quotes.
constexpr size_t kQemuOutputQuote = 512;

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

// The last line QEMU wrote about itself (an error, or why it ended), at most kQemuOutputQuote bytes;
// its informational lines and warnings are not that.
std::string lastOutputLine(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  std::string tail;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    off_t from = std::max<off_t>(0, st.st_size - static_cast<off_t>(kQemuOutputQuote));
    tail.resize(static_cast<size_t>(st.st_size - from));
    ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  std::string last;
  size_t start = 0;
  while (start < tail.size()) {
    size_t eol = std::min(tail.find('\n', start), tail.size());
    std::string line = tail.substr(start, eol - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.find(": info: ") == std::string::npos && line.find("warning: ") == std::string::npos) {
      last = line;
    }
    start = eol + 1;
  }
  return last;
}

// A guest's kernel, ramdisk and device tree are checked images, like its disks: a path that is
// anything else is refused, so that a config cannot make QEMU read another file of the device.
types::Status checkBootFile(const std::string& field, const std::string& path) {
  if (path.empty()) return {};
  const std::string prefix = devkit::kVerifiedDir + "/";
  types::Error refused{field + " " + path + " is not a checked image"};
  if (path.rfind(prefix, 0) != 0) return refused;
  std::string digest = path.substr(prefix.size(), path.find('/', prefix.size()) - prefix.size());
  types::Result<std::string> file = checkedImage(digest);
  if (!file || *file != path) return refused;
  return {};
}

class Vmrunner {
 public:
  struct Mode {
    bool placeholder = false;
    devkit::Accelerator accelerator;  // for guests
    std::string says;                 // the line that names the mode
  };

  Vmrunner(const devkit::AgentPaths& paths, devkit::DescriptorSet& io, Mode mode)
      : paths_(paths), io_(io), mode_(std::move(mode)) {
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_ < 0) types::log::Fatalf("{}: timerfd_create", std::strerror(errno));
    io_.Add(timer_, [this] { handleTimer(); });
  }

  // Before the config replay: the domain processes that an earlier run recorded, still running
  // or not. Each waits for its config, which takes it over or stops it.
  void FindEarlierDomains() {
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

  void HandleCreate(const std::string& statusPath, DomainConfig& config) {
    Logf("handleCreate for {}", config.Key());
    apply(statusPath, config, nullptr);
  }

  void HandleModify(const std::string& statusPath, DomainConfig& config, DomainStatus& published) {
    Logf("handleModify for {}", config.Key());
    apply(statusPath, config, &published);
  }

  void HandleDelete(const std::string& statusPath, DomainStatus& status) {
    std::string key = status.Key();
    Logf("handleDelete for {}", key);
    claimEarlier(key, nullptr, &status);
    takeDown(key, statusPath);
    Logf("handleDelete done for {}", key);
  }

  // The replay is complete: an earlier domain whose config is gone is not wanted any more.
  void HandleInitialScanDone() {
    while (!earlier_.empty()) {
      std::string key = earlier_.begin()->first;
      Logf("Domain process {} of {} has no config", earlier_.begin()->second.saved.pid, key);
      claimEarlier(key, nullptr, nullptr);
      takeDown(key, statusPathFor(key));
    }
  }

 private:
  struct Domain {
    std::string kind;               // devkit::kPlaceholderKind or devkit::kGuestKind
    devkit::DomainProcess process;  // pid 0: not running
    DomainConfig config;
    DomainStatus status;
    std::unique_ptr<devkit::ConsoleLog> console;  // a guest's, while connected
    // Being stopped: killed at `killAt` unless it has ended; then its status goes, or `next` starts.
    bool stopping = false;
    Clock::time_point killAt;
    bool removeStatus = false;
    std::optional<DomainConfig> next;
  };
  // A domain that an earlier run of vmrunner started, not yet claimed by its config.
  struct Earlier {
    devkit::SavedDomain saved;
    devkit::DomainProcess process;  // pid 0: it ended while vmrunner was not running
  };

  std::string statusPathFor(const std::string& key) const { return paths_.statusDir + "/" + key + ".json"; }
  static std::string socketPath(const std::string& key, const char* name) {
    return devkit::DomainDirFor(key) + "/" + name;
  }

  void apply(const std::string& statusPath, const DomainConfig& config, const DomainStatus* published) {
    std::string key = config.Key();
    if (claimEarlier(key, &config, published)) return;
    if (!config.Activate) {
      takeDown(key, statusPath);  // an inactive domain has no status
      return;
    }
    auto held = domains_.find(key);
    if (held != domains_.end() && held->second.process.pid != 0) {
      Domain& domain = held->second;
      if (domain.stopping) {
        domain.removeStatus = false;
        domain.next = config;  // started once the domain has ended
      } else if (sameDomain(domain.config, config)) {
        domain.config = config;
        domain.status.UUIDandVersion = config.UUIDandVersion;
        domain.status.DisplayName = config.DisplayName;
        devkit::WriteStatusFile(statusPath, domain.status, paths_.name);
      } else {
        requestStop(key, domain, false, config);
      }
      return;
    }
    if (held != domains_.end()) domains_.erase(held);
    devkit::ForgetDomain(key);
    start(config);
  }

  // Stops the domain and removes its status once it has ended; at once when it does not run.
  void takeDown(const std::string& key, const std::string& statusPath) {
    auto held = domains_.find(key);
    if (held != domains_.end() && held->second.process.pid != 0) {
      requestStop(key, held->second, true, std::nullopt);
      return;
    }
    if (held != domains_.end()) domains_.erase(held);
    devkit::ForgetDomain(key);
    devkit::RemoveStatusFile(statusPath);
  }

  // An earlier run's domain becomes a held one. With a `config` that is still the one it runs, it
  // is taken over as it is (true: nothing more to do); otherwise the caller goes on with it.
  bool claimEarlier(const std::string& key, const DomainConfig* config, const DomainStatus* published) {
    auto found = earlier_.find(key);
    if (found == earlier_.end()) return false;
    Earlier earlier = std::move(found->second);
    earlier_.erase(found);
    const bool unchanged = config != nullptr && config->Activate && sameDomain(earlier.saved.config, *config);
    Domain domain;
    domain.kind = earlier.saved.kind;
    domain.config = unchanged ? *config : earlier.saved.config;
    if (published != nullptr && published->DomainId == earlier.saved.pid) {
      domain.status = *published;
    } else {
      std::string ignored;  // it runs: whatever its disks are now, they were there when it started
      domain.status = newStatus(domain.config, ignored);
      domain.status.Activated = true;
      domain.status.DomainId = earlier.saved.pid;
    }
    domain.status.UUIDandVersion = domain.config.UUIDandVersion;
    domain.status.DisplayName = domain.config.DisplayName;
    if (earlier.process.pid == 0) {
      if (!unchanged) return false;
      Domain& held = domains_[key] = std::move(domain);
      reportEnded(key, held, earlier.saved.pid, "ended while vmrunner was not running");
      return true;
    }
    domain.process = earlier.process;
    std::string state;
    if (domain.kind == devkit::kGuestKind) {
      types::Result<int> console = devkit::ConnectUnix(socketPath(key, kConsoleSocket));
      if (console) {
        domain.console = std::make_unique<devkit::ConsoleLog>(*console, devkit::DomainDirFor(key) + "/" + kConsoleFile);
      } else {
        Logf("Console of domain {} not reconnected: {}", key, console.error().text);
      }
      types::Result<std::string> reply = devkit::QmpExecute(socketPath(key, kQmpSocket), "query-status");
      state = reply ? ", QEMU reports " + *reply : ", QEMU does not answer: " + reply.error().text;
    }
    Domain& held = domains_[key] = std::move(domain);
    watch(key, held);
    if (!unchanged) return false;
    Logf("Domain {} of {} taken over: process {}{}", held.status.DomainName, key, held.process.pid, state);
    if (published == nullptr || published->EncodeJson() != held.status.EncodeJson()) {
      devkit::WriteStatusFile(statusPathFor(key), held.status, paths_.name);
    }
    return true;
  }

  void start(const DomainConfig& config) {
    std::string key = config.Key();
    Domain domain;
    domain.kind = mode_.placeholder ? devkit::kPlaceholderKind : devkit::kGuestKind;
    domain.config = config;
    std::string problem;
    domain.status = newStatus(config, problem);
    DomainStatus& s = domain.status;
    if (problem.empty()) problem = mode_.placeholder ? startPlaceholder(domain) : startGuest(key, domain);
    if (problem.empty()) {
      types::Status saved =
          devkit::SaveDomain({key, domain.process.pid, domain.process.startTime, domain.kind, config});
      if (saved) {
        s.Activated = true;
        s.DomainId = domain.process.pid;
        Logf("Domain {} of {} runs as process {}", s.DomainName, key, domain.process.pid);
      } else {
        // A process that a restarted vmrunner could not find again is not left running.
        domain.console.reset();
        devkit::EndProcess(domain.process);
        devkit::ForgetDomain(key);
        problem = "cannot record the domain process: " + saved.error().text;
      }
    }
    if (!problem.empty()) {
      Logf("Domain {} of {} not started: {}", s.DomainName, key, problem);
      s.LastErr = problem;
      s.LastErrTime = types::Time::Now();
    }
    devkit::WriteStatusFile(statusPathFor(key), s, paths_.name);
    Domain& held = domains_[key] = std::move(domain);
    if (held.process.pid != 0) watch(key, held);
  }

  static std::string startPlaceholder(Domain& domain) {
    types::Result<devkit::DomainProcess> process = devkit::StartPlaceholder(domain.status.DomainName);
    if (!process) return process.error().text;
    domain.process = *process;
    return "";
  }

  // Starts QEMU with the console and control sockets listened on in the domain's directory; the
  // console is connected before QEMU starts (QEMU waits for that connection before it runs the
  // guest), so the console file holds the guest's output from its first byte.
  std::string startGuest(const std::string& key, Domain& domain) {
    if (mode_.accelerator.name.empty()) return "guests cannot run here: " + mode_.accelerator.why;
    const DomainConfig& config = domain.config;
    for (auto [field, path] : {std::pair{"Kernel", &config.Kernel}, std::pair{"Ramdisk", &config.Ramdisk},
                               std::pair{"DeviceTree", &config.DeviceTree}}) {
      if (types::Status s = checkBootFile(field, *path); !s) return s.error().text;
    }
    devkit::QemuGuest guest{domain.status.DomainName, mode_.accelerator.name, {}, 3, 4};
    for (const types::DiskStatus& disk : *domain.status.DiskStatusList) guest.diskFiles.push_back(disk.FileLocation);
    types::Result<std::vector<std::string>> args = devkit::QemuArguments(config, guest);
    if (!args) return args.error().text;

    const std::string dir = devkit::DomainDirFor(key);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return types::SysErrorText("mkdir", dir, errno);
    types::Result<int> consoleListen = devkit::ListenUnix(socketPath(key, kConsoleSocket));
    if (!consoleListen) return consoleListen.error().text;
    types::Result<int> qmpListen = devkit::ListenUnix(socketPath(key, kQmpSocket));
    types::Result<int> console = devkit::ConnectUnix(socketPath(key, kConsoleSocket));
    const std::string outputPath = dir + "/" + kQemuOutputFile;
    int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string problem;
    if (!qmpListen) problem = qmpListen.error().text;
    if (problem.empty() && !console) problem = console.error().text;
    if (problem.empty() && output < 0) problem = types::SysErrorText("open", outputPath, errno);
    if (problem.empty()) {
      const devkit::QemuTarget& target = devkit::ThisQemuTarget();
      std::vector<std::string> argv{target.emulator};
      argv.insert(argv.end(), args->begin(), args->end());
      types::Result<devkit::DomainProcess> qemu = devkit::Spawn(
          {target.emulator, argv, {*consoleListen, *qmpListen}, output, {std::string("TMPDIR=") + kGuestScratchDir}});
      if (qemu) {
        domain.process = *qemu;
        domain.console = std::make_unique<devkit::ConsoleLog>(*console, dir + "/" + kConsoleFile);
      } else {
        problem = qemu.error().text;
      }
    }
    ::close(*consoleListen);
    if (qmpListen) ::close(*qmpListen);
    if (console && !domain.console) ::close(*console);
    if (output >= 0) ::close(output);
    return problem;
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

  void watch(const std::string& key, Domain& domain) {
    io_.Add(domain.process.pidfd, [this, key] { handleEnded(key); });
    if (domain.console) io_.Add(domain.console->fd(), [this, key] { drainConsole(key); });
  }

  void drainConsole(const std::string& key) {
    Domain& domain = domains_.at(key);
    if (domain.console && !domain.console->Drain()) closeConsole(domain);
  }

  void closeConsole(Domain& domain) {
    if (!domain.console) return;
    domain.console->Drain();
    io_.Remove(domain.console->fd());
    domain.console.reset();
  }

  // The domain's process has ended, asked to or on its own.
  void handleEnded(const std::string& key) {
    Domain& domain = domains_.at(key);
    if (!devkit::HasEnded(domain.process)) return;  // a descriptor number reused within one turn
    io_.Remove(domain.process.pidfd);
    closeConsole(domain);
    const pid_t pid = domain.process.pid;
    std::string how = devkit::CollectEnded(domain.process);
    if (domain.kind == devkit::kGuestKind) {
      std::string said = lastOutputLine(devkit::DomainDirFor(key) + "/" + kQemuOutputFile);
      if (said.empty() && (how == "exited with status 0" || how == "ended")) {
        how = "the guest powered off";
      } else if (!said.empty()) {
        how += ": " + said;
      }
    }
    if (domain.stopping) {
      finishStop(key, domain, pid, how);
    } else {
      reportEnded(key, domain, pid, how);
    }
  }

  void reportEnded(const std::string& key, Domain& domain, pid_t pid, const std::string& how) {
    Logf("Domain {} (process {}) {}", domain.status.DomainName, pid, how);
    domain.status.Activated = false;
    domain.status.LastErr =
        "domain " + domain.status.DomainName + " (process " + std::to_string(pid) + ") stopped unexpectedly: " + how;
    domain.status.LastErrTime = types::Time::Now();
    domain.status.DomainId = 0;
    // A guest's console stays until the domain goes; a placeholder leaves nothing to look at.
    if (domain.kind == devkit::kGuestKind) {
      devkit::ForgetProcess(key);
    } else {
      devkit::ForgetDomain(key);
    }
    devkit::WriteStatusFile(statusPathFor(key), domain.status, paths_.name);
  }

  // Asks the domain to end: a guest by its ACPI power button, a placeholder by SIGTERM. What it
  // has not done by the end of its grace time is killed.
  void requestStop(const std::string& key, Domain& domain, bool removeStatus, std::optional<DomainConfig> next) {
    domain.removeStatus = removeStatus;
    domain.next = std::move(next);
    if (domain.stopping) return;
    domain.stopping = true;
    std::chrono::milliseconds grace = devkit::kProcessStopGrace;
    if (domain.kind == devkit::kGuestKind) {
      types::Result<std::string> asked = devkit::QmpExecute(socketPath(key, kQmpSocket), "system_powerdown");
      if (asked) {
        Logf("Asking guest {} (process {}) to power off", domain.status.DomainName, domain.process.pid);
        grace = kGuestPowerOffGrace;
      } else {
        Logf("Guest {} (process {}) cannot be asked to power off ({}): ending QEMU", domain.status.DomainName,
             domain.process.pid, asked.error().text);
        devkit::SignalProcess(domain.process, SIGTERM);
      }
    } else {
      Logf("Stopping domain {} (process {})", domain.status.DomainName, domain.process.pid);
      devkit::SignalProcess(domain.process, SIGTERM);
    }
    domain.killAt = Clock::now() + grace;
    deadlines_.emplace(domain.killAt, key);
    armTimer();
  }

  void finishStop(const std::string& key, Domain& domain, pid_t pid, const std::string& how) {
    Logf("Domain {} (process {}) stopped: {}", domain.status.DomainName, pid, how);
    const bool removeStatus = domain.removeStatus;
    std::optional<DomainConfig> next = std::move(domain.next);
    domains_.erase(key);
    devkit::ForgetDomain(key);
    if (next) {
      start(*next);
    } else if (removeStatus) {
      devkit::RemoveStatusFile(statusPathFor(key));
    }
  }

  // Kills the domains whose grace time is over.
  void handleTimer() {
    uint64_t expirations;
    while (::read(timer_, &expirations, sizeof expirations) > 0) {
    }
    const Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      auto [when, key] = *deadlines_.begin();
      deadlines_.erase(deadlines_.begin());
      auto held = domains_.find(key);
      if (held == domains_.end() || !held->second.stopping || held->second.killAt != when) continue;
      Logf("Domain {} (process {}) did not end in its grace time: killed", held->second.status.DomainName,
           held->second.process.pid);
      devkit::SignalProcess(held->second.process, SIGKILL);
    }
    armTimer();
  }

  void armTimer() {
    struct itimerspec spec {};
    if (!deadlines_.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadlines_.begin()->first - Clock::now());
      if (wait.count() < 1) wait = std::chrono::nanoseconds(1);
      spec.it_value.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
      spec.it_value.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    }
    ::timerfd_settime(timer_, 0, &spec, nullptr);
  }

  static constexpr const char* kConsoleSocket = "console.socket";
  static constexpr const char* kQmpSocket = "qmp.socket";
  static constexpr const char* kConsoleFile = "console";
  static constexpr const char* kQemuOutputFile = "qemu.log";

  const devkit::AgentPaths& paths_;
  devkit::DescriptorSet& io_;
  const Mode mode_;
  int timer_ = -1;
  std::map<std::string, Domain> domains_;
  std::map<std::string, Earlier> earlier_;
  std::multimap<Clock::time_point, std::string> deadlines_;  // of the domains being stopped
};

// One pidfd per running domain: the soft limit on descriptors is raised to the hard one.
void allowDescriptorsForDomains() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Guests or placeholders, named in the log and in the service manager's status.
Vmrunner::Mode chooseMode(bool placeholder) {
  Vmrunner::Mode mode;
  mode.placeholder = placeholder;
  std::string says;
  if (placeholder) {
    says = "Domains run as placeholder processes";
  } else {
    mode.accelerator = devkit::ProbeAccelerator(devkit::ThisQemuTarget(), "/var/run/vmrunner");
    const std::string& name = mode.accelerator.name;
    says = name == "kvm"   ? "Guests run under KVM (" + mode.accelerator.why + ")"
           : name == "tcg" ? "Guests run under TCG emulation (" + mode.accelerator.why + ")"
                           : "Guests cannot run: " + mode.accelerator.why;
  }
  Logf("{}", says);
  mode.says = says;
  return mode;
}

}  // namespace

int main(int argc, char** argv) {
  devkit::RunPlaceholderIfAsked(argc, argv);
  bool placeholder = false;
  devkit::ParseCommandLine(
      argc, argv, "vmrunner",
      "Runs each activated domain as a QEMU guest (or, with --placeholder, as a\nplaceholder "
      "process) and reports it in a domain status (a reference sibling agent).",
      {{"--placeholder", "run each domain as a placeholder process, not as a guest", &placeholder}});
  devkit::AgentPaths paths = devkit::PathsFor("vmrunner");
  devkit::PrepareAgent(paths);
  types::Status domainsDir = types::PrepareDirectory(devkit::kDomainsDir, true);
  if (!domainsDir) types::log::Fatalf("{}", domainsDir.error().text);
  types::RemoveStaleTemporaries(devkit::kDomainsDir, paths.name);
  allowDescriptorsForDomains();
  Vmrunner::Mode mode = chooseMode(placeholder);
  devkit::AgentLoop loop(paths);
  loop.SetSummary(mode.says);
  devkit::DescriptorSet io;
  Vmrunner vmrunner(loop.paths(), io, std::move(mode));
  vmrunner.FindEarlierDomains();
  loop.AddDescriptor(io.fd(), [&] { io.Serve(); });
  loop.Run<DomainConfig, DomainStatus>({
      .create = [&](const std::string& p, DomainConfig& c) { vmrunner.HandleCreate(p, c); },
      .modify = [&](const std::string& p, DomainConfig& c, DomainStatus& s) { vmrunner.HandleModify(p, c, s); },
      .remove = [&](const std::string& p, DomainStatus& s) { vmrunner.HandleDelete(p, s); },
      .scanDone = [&] { vmrunner.HandleInitialScanDone(); },
  });
}
