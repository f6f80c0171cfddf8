// Churn drivers for appsteward and keymint.
#include "tests/churn/churn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "appsteward/fixeddirs.h"
#include "tests/support/siblings.h"
#include "tests/support/workload.h"
#include "types/appinstancetypes.h"
#include "types/dirs.h"
#include "types/eidtypes.h"
#include "types/recordfile.h"
#include "watch/directorywatch.h"
#include "watch/eventloop.h"

namespace churn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kKeymintConfigDir[] = "/var/tmp/keymint/config";
constexpr char kKeymintStatusDir[] = "/var/run/keymint/status";
constexpr char kKeymintUuid[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

types::Error failure(std::string text) { return types::Error{std::move(text)}; }

void wipe() {
  for (const char* root : {"/var/tmp", "/run"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) fs::remove_all(e.path(), ec);
  }
}

size_t jsonFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.path().extension() == ".json" ? 1 : 0;
  return n;
}

// CPU time of all threads of a process so far, in nanoseconds (scheduler statistics).
unsigned long long cpuNanoseconds(pid_t pid) {
  unsigned long long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// ---- The agent's process ----------------------------------------------------------------------

class AgentProcess {
 public:
  AgentProcess(const Options& o, const char* name) : options_(o), name_(name) {}
  ~AgentProcess() { Stop(); }

  types::Status Start() {
    const std::string log = options_.logPath.empty() ? "/dev/null" : options_.logPath;
    // O_APPEND: the driver can empty the file between rounds while the agent keeps writing.
    const int out = ::open(log.c_str(), O_CREAT | O_TRUNC | O_APPEND | O_WRONLY | O_CLOEXEC, 0600);
    if (out < 0) return failure(types::SysErrorText("open", log, errno));
    // Everything the child needs is made before the fork: the caller runs threads.
    const std::string command = "exec " + options_.wrapper + " " + options_.binary;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (!options_.wrapper.empty()) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(options_.binary.c_str(), name_, static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(out);
    if (pid_ < 0) return failure(std::string("fork: ") + std::strerror(errno));
    return types::Status::Ok();
  }

  // A wrapper (a leak checker) writes its report when the process ends on a signal it handles.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, options_.wrapper.empty() ? SIGKILL : SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // An error when the process has ended.
  types::Status Alive() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return failure(std::string(name_) + " ended " +
                     (WIFEXITED(status) ? "with status " + std::to_string(WEXITSTATUS(status))
                                        : "on signal " + std::to_string(WTERMSIG(status))) +
                     (options_.logPath.empty() ? "" : "; see " + options_.logPath));
    }
    return pid_ > 0 ? types::Status::Ok() : failure(std::string(name_) + " is not running");
  }

  void EmptyLog() const {
    if (options_.logPath.empty()) return;
    // A log that cannot be emptied only leaves its earlier lines for CheckLog to read again.
    if (::truncate(options_.logPath.c_str(), 0) != 0) std::perror(options_.logPath.c_str());
  }

  // An error when a sanitizer the agent is built with has reported something: such a report
  // does not always end the agent.
  types::Status CheckLog() const {
    if (options_.logPath.empty()) return types::Status::Ok();
    std::ifstream in(options_.logPath);
    for (std::string line; std::getline(in, line);) {
      if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
        return failure(std::string(name_) + " logged a sanitizer report: " + line + "; see " + options_.logPath);
      }
    }
    return types::Status::Ok();
  }

  // Waits until the agent has gone quiet, every change it was caused handled: four windows in a
  // row in which it used next to no CPU (not none: a sanitizer's runtime keeps a thread of its own).
  types::Status WaitQuiet(Clock::duration limit) {
    constexpr auto kWindow = 50ms;
    constexpr unsigned long long kIdleNanoseconds = 500'000;  // 1% of the window
    const auto deadline = Clock::now() + limit;
    unsigned long long last = cpuNanoseconds(pid_);
    for (int quiet = 0; quiet < 4;) {
      std::this_thread::sleep_for(kWindow);
      if (types::Status s = Alive(); !s) return s;
      const unsigned long long now = cpuNanoseconds(pid_);
      quiet = now - last < kIdleNanoseconds ? quiet + 1 : 0;
      last = now;
      if (Clock::now() > deadline) return failure(std::string(name_) + " did not go quiet");
    }
    return types::Status::Ok();
  }

  pid_t pid() const { return pid_; }
  const char* name() const { return name_; }
  // Waits longer under a wrapper, which slows the agent down many times.
  Clock::duration Limit(Clock::duration base) const { return options_.wrapper.empty() ? base : base * 40; }

 private:
  const Options& options_;
  const char* name_;
  pid_t pid_ = -1;
};

// ---- Following a directory of published records -----------------------------------------------

// Watches a status directory and waits until a set of its files are each as wanted. Each file is
// judged by reading it again whenever a line names it, and every name is judged again when no
// line has come for a while, so no event that the kernel may drop under load is needed.
class DirectoryFollower {
 public:
  explicit DirectoryFollower(std::string dir) : dir_(std::move(dir)), watcher_(watch::WatchStatus(dir_)) {
    loop_.Add(*watcher_, 0);
  }

  // `wanted(path)` tells whether the file at `path` is as wanted.
  types::Status WaitAll(const std::set<std::string>& names, const std::function<bool(const std::string&)>& wanted,
                        AgentProcess& agent, Clock::duration limit) {
    const auto deadline = Clock::now() + agent.Limit(limit);
    std::set<std::string> waiting;
    for (const std::string& name : names) {
      if (!wanted(dir_ + "/" + name)) waiting.insert(name);
    }
    while (!waiting.empty()) {
      if (Clock::now() > deadline) {
        return failure(std::to_string(waiting.size()) + " of " + std::to_string(names.size()) + " files in " + dir_ +
                       " not as wanted, among them " + *waiting.begin());
      }
      if (types::Status s = agent.Alive(); !s) return s;
      std::optional<watch::EventLoop::Taken> taken = loop_.Next(500ms);
      if (!taken) {
        for (auto it = waiting.begin(); it != waiting.end();) it = wanted(dir_ + "/" + *it) ? waiting.erase(it) : ++it;
        continue;
      }
      if (taken->change.name.empty()) continue;
      const std::string& name = taken->change.name;
      if (waiting.count(name) != 0 && wanted(dir_ + "/" + name)) waiting.erase(name);
    }
    return types::Status::Ok();
  }

 private:
  std::string dir_;
  std::unique_ptr<watch::LineSource> watcher_;
  watch::EventLoop loop_;
};

bool absent(const std::string& path) { return !types::PathExists(path); }

template <class T>
std::optional<T> readRecord(const std::string& path) {
  types::Result<std::string> text = types::ReadRecordFile(path);
  T record;
  if (!text || !record.DecodeJson(*text).ok()) return std::nullopt;
  return record;
}

types::Status writeRecord(const std::string& dir, const std::string& key, const types::Record& record,
                          const char* writer) {
  return types::WriteFileAtomic(dir + "/" + key + ".json", record.EncodeJson(), writer);
}

types::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failure(types::SysErrorText("remove", path, errno));
  return types::Status::Ok();
}

// Waits until every directory has no record file left.
types::Status waitEmpty(const std::vector<std::string>& dirs, AgentProcess& agent, Clock::duration limit) {
  const auto deadline = Clock::now() + agent.Limit(limit);
  for (const std::string& dir : dirs) {
    while (size_t left = jsonFiles(dir)) {
      if (Clock::now() > deadline) return failure(std::to_string(left) + " record files left in " + dir);
      if (types::Status s = agent.Alive(); !s) return s;
      std::this_thread::sleep_for(5ms);
    }
  }
  return types::Status::Ok();
}

// ---- appsteward ---------------------------------------------------------------------------------

// One instance: one image (its own, or with `shared` the one of its pair of neighbours), one
// overlay with an EID to allocate, one underlay, to be run.
types::AppInstanceConfig instanceConfig(size_t i, bool shared) {
  const size_t image = shared ? i / 2 : i;
  return appsteward::testing::OneImageInstance(i, "churn-" + std::to_string(i),
                                               "https://images.example/app-" + std::to_string(image) + ".qcow2", image);
}

// Starts appsteward and waits until its restart chain has reached vmrunner.
types::Status startAppsteward(AgentProcess& agent) {
  const std::string marker = std::string(appsteward::kVmrunnerConfigDir) + "/restart";
  if (types::Status s = agent.Start(); !s) return s;
  const auto deadline = Clock::now() + agent.Limit(60s);
  while (!types::PathExists(marker)) {
    if (types::Status s = agent.Alive(); !s) return s;
    if (Clock::now() > deadline) return failure("appsteward did not release vmrunner");
    std::this_thread::sleep_for(1ms);
  }
  return types::Status::Ok();
}

types::Status appstewardRound(const Options& o, AgentProcess& agent, DirectoryFollower& statuses) {
  const std::string configDir = appsteward::kConfigDir;
  std::set<std::string> names;
  for (size_t i = 0; i < o.records; ++i) {
    types::AppInstanceConfig c = instanceConfig(i, o.varied);
    names.insert(c.Key() + ".json");
    if (types::Status s = writeRecord(configDir, c.Key(), c, "cfgcourier"); !s) return s;
  }
  auto activated = [](const std::string& path) {
    std::optional<types::AppInstanceStatus> s = readRecord<types::AppInstanceStatus>(path);
    return s && s->Activated;
  };
  if (types::Status s = statuses.WaitAll(names, activated, agent, 300s); !s) return s;

  if (o.varied) {
    std::set<std::string> stopped;
    for (size_t i = 0; i < o.records; i += 4) {
      types::AppInstanceConfig c = instanceConfig(i, true);
      c.UUIDandVersion.Version = "2";
      c.Activate = false;
      stopped.insert(c.Key() + ".json");
      if (types::Status s = writeRecord(configDir, c.Key(), c, "cfgcourier"); !s) return s;
    }
    auto deactivated = [](const std::string& path) {
      std::optional<types::AppInstanceStatus> s = readRecord<types::AppInstanceStatus>(path);
      return s && s->UUIDandVersion.Version == "2" && !s->Activated;
    };
    if (types::Status s = statuses.WaitAll(stopped, deactivated, agent, 300s); !s) return s;
  }

  for (const std::string& name : names) {
    if (types::Status s = removeFile(configDir + "/" + name); !s) return s;
  }
  if (types::Status s = statuses.WaitAll(names, absent, agent, 300s); !s) return s;
  // The instances' records at the siblings go too; the statuses last, as each sibling answers.
  std::vector<std::string> dirs;
  for (const char* d : appsteward::kOwnedDirs) dirs.emplace_back(d);
  return waitEmpty(dirs, agent, 60s);
}

// ---- keymint ------------------------------------------------------------------------------------

types::EIDConfig eidConfig(uint32_t iid, const char* version) {
  types::EIDConfig c;
  c.UUIDandVersion.UUID = *types::ParseUuid(kKeymintUuid);
  c.UUIDandVersion.Version = version;
  c.DisplayName = "churn-" + std::to_string(iid);
  c.IID = iid;
  c.Allocate = true;
  c.ExportPrivate = iid % 2 == 0;
  // The prefix keymint would default to, given: a new version with the same request is taken.
  c.AllocationPrefix = std::vector<uint8_t>{0xfd};
  c.AllocationPrefixLen = 8;
  return c;
}

std::function<bool(const std::string&)> statusAtVersion(std::string version) {
  return [version = std::move(version)](const std::string& path) {
    std::optional<types::EIDStatus> s = readRecord<types::EIDStatus>(path);
    return s && s->UUIDandVersion.Version == version && !s->PendingModify;
  };
}

// Starts keymint and waits until it answers a restart marker: its watcher runs and it serves.
types::Status startKeymint(AgentProcess& agent) {
  for (const char* d : {"/var/tmp/keymint", kKeymintConfigDir, "/var/run/keymint", kKeymintStatusDir}) {
    if (types::Status s = types::PrepareDirectory(d, true); !s) return s;
  }
  if (types::Status s = agent.Start(); !s) return s;
  const int fd = ::open((std::string(kKeymintConfigDir) + "/restart").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  const std::string restarted = std::string(kKeymintStatusDir) + "/restarted";
  const auto deadline = Clock::now() + agent.Limit(60s);
  while (!types::PathExists(restarted)) {
    if (types::Status s = agent.Alive(); !s) return s;
    if (Clock::now() > deadline) return failure("keymint did not answer its restart marker");
    std::this_thread::sleep_for(1ms);
  }
  return types::Status::Ok();
}

types::Status keymintRound(const Options& o, AgentProcess& agent, DirectoryFollower& statuses) {
  const std::string configDir = kKeymintConfigDir;
  const std::string statusDir = kKeymintStatusDir;
  std::set<std::string> names;
  for (uint32_t iid = 1; iid <= o.records; ++iid) {
    types::EIDConfig c = eidConfig(iid, "1");
    names.insert(c.Key() + ".json");
    if (types::Status s = writeRecord(configDir, c.Key(), c, "appsteward"); !s) return s;
  }
  if (types::Status s = statuses.WaitAll(names, statusAtVersion("1"), agent, 300s); !s) return s;

  if (o.varied) {
    for (uint32_t iid = 1; iid <= o.records; ++iid) {
      types::EIDConfig c = eidConfig(iid, "2");
      if (types::Status s = writeRecord(configDir, c.Key(), c, "appsteward"); !s) return s;
    }
    if (types::Status s = statuses.WaitAll(names, statusAtVersion("2"), agent, 300s); !s) return s;
    // The identities of every fourth EID once more, under keys after the allocated ones.
    std::set<std::string> adopted;
    for (uint32_t iid = 1; iid <= o.records; iid += 4) {
      types::EIDConfig given = eidConfig(iid, "1");
      std::optional<types::EIDStatus> s = readRecord<types::EIDStatus>(statusDir + "/" + given.Key() + ".json");
      if (!s) return failure("cannot read the status of " + given.Key());
      types::EIDConfig c = eidConfig(static_cast<uint32_t>(o.records) + iid, "1");
      c.Allocate = false;
      c.ExportPrivate = false;
      c.EID = s->EID;
      c.LispSignature = s->LispSignature;
      c.PemCert = s->PemCert;
      adopted.insert(c.Key() + ".json");
      if (types::Status w = writeRecord(configDir, c.Key(), c, "appsteward"); !w) return w;
    }
    if (types::Status s = statuses.WaitAll(adopted, statusAtVersion("1"), agent, 300s); !s) return s;
    names.insert(adopted.begin(), adopted.end());
  }

  for (const std::string& name : names) {
    if (types::Status s = removeFile(configDir + "/" + name); !s) return s;
  }
  if (types::Status s = statuses.WaitAll(names, absent, agent, 300s); !s) return s;
  return waitEmpty({configDir, statusDir}, agent, 60s);
}

// ---- Both -------------------------------------------------------------------------------------

// Samples the agent once it is quiet at start, then runs `round` o.rounds times and samples it
// after each, once it is quiet again.
types::Result<ChurnFigures> runRounds(
    const Options& o, AgentProcess& agent, DirectoryFollower& statuses,
    const std::function<types::Status(const Options&, AgentProcess&, DirectoryFollower&)>& round) {
  auto sampleQuiet = [&]() -> types::Result<ProcessFigures> {
    if (types::Status s = agent.WaitQuiet(agent.Limit(60s)); !s) return s.error();
    if (types::Status s = agent.CheckLog(); !s) return s.error();
    return SampleProcess(agent.pid());
  };
  ChurnFigures figures;
  types::Result<ProcessFigures> atStart = sampleQuiet();
  if (!atStart) return atStart.error();
  figures.atStart = *atStart;
  for (int r = 0; r < o.rounds; ++r) {
    agent.EmptyLog();
    if (types::Status s = round(o, agent, statuses); !s) {
      return failure(std::string(agent.name()) + " round " + std::to_string(r + 1) + ": " + s.error().text);
    }
    types::Result<ProcessFigures> sample = sampleQuiet();
    if (!sample) return sample.error();
    figures.rounds.push_back(*sample);
  }
  return figures;
}

}  // namespace

types::Result<ProcessFigures> SampleProcess(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/status");
  if (!in) return failure("cannot read " + proc + "/status");
  ProcessFigures f;
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> f.rssKb;
    } else if (key == "VmHWM:") {
      in >> f.hwmKb;
    } else if (key == "RssAnon:") {
      in >> f.anonKb;
    } else if (key == "Threads:") {
      in >> f.threads;
    }
    std::getline(in, key);
  }
  std::error_code ec;
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++f.fds;
  if (ec) return failure("cannot list " + proc + "/fd: " + ec.message());
  return f;
}

types::Result<ChurnFigures> ChurnAppsteward(const Options& o) {
  wipe();
  appsteward::testing::Siblings siblings;
  siblings.Start();
  for (const char* dir : {appsteward::kConfigDir, appsteward::kStatusDir}) {
    if (types::Status s = types::PrepareDirectory(dir, true); !s) return s.error();
  }
  DirectoryFollower statuses(appsteward::kStatusDir);
  AgentProcess agent(o, "appsteward");
  if (types::Status s = startAppsteward(agent); !s) return s.error();
  return runRounds(o, agent, statuses, appstewardRound);
}

types::Result<ChurnFigures> ChurnKeymint(const Options& o) {
  wipe();
  AgentProcess agent(o, "keymint");
  if (types::Status s = startKeymint(agent); !s) return s.error();
  DirectoryFollower statuses(kKeymintStatusDir);
  return runRounds(o, agent, statuses, keymintRound);
}

}  // namespace churn
