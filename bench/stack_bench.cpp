// Whole-stack benchmark: application instances from config to Activated through appsteward and
// its siblings (the real reference agents and keymint, or instant scripted doubles), against a
// hop floor measured in the same run: the same 12 file hops between 7 plain processes (atomic
// write, inotify wake-up, read in the next process), with nothing else done. Also the agents'
// CPU per instance and, with 0 and with N instances installed, their CPU and wake-ups while idle.
// Runs in a private mount namespace. Pin it with `taskset` for the device's size: the agents
// and the relays inherit the mask.
//
//   stack_bench [--rounds R] [--many N] [--idle SECONDS] [--label TEXT]
//   stack_bench --scale N [--label TEXT]
//
// --scale N: only the scale rows, with the real siblings: wall per instance with 100 and with N
// at once, appsteward's log complete, the agents' RSS per instance installed, and appsteward's
// start-up with N instances present against a plain reader of the same record files.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "appsteward/fixeddirs.h"
#include "tests/support/programs.h"
#include "tests/support/sandbox.h"
#include "tests/support/siblings.h"
#include "tests/support/workload.h"
#include "types/appinstancetypes.h"
#include "types/dirs.h"
#include "types/recordfile.h"
#include "types/testing/loghooks.h"
#include "watch/loopmetrics.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int rounds = 30;
  size_t many = 1000;
  int idleSeconds = 60;
  std::string label = "unpinned";
  size_t scale = 0;  // --scale N: the scale rows alone
};

// Instances whose system calls are counted, one at a time.
constexpr size_t kSyscallInstances = 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void row(const Options& o, const std::string& workload, const std::string& figure, const std::string& floor,
         double ratio, const std::string& target) {
  std::printf("@table\t%s (%s)\t%s\t%s\t%.2f\t%s\n", workload.c_str(), o.label.c_str(), figure.c_str(), floor.c_str(),
              ratio, target.c_str());
  std::fflush(stdout);
}

std::string fmtMs(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", v);
  return buf;
}

// ---- Processes' CPU time and wake-ups, over all their threads ---------------------------------

struct Usage {
  double cpuMs = 0;
  uint64_t switches = 0;  // voluntary and involuntary context switches: each is a wake-up or more
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream sched(task.path() / "schedstat");
    unsigned long long onCpu = 0;
    if (sched >> onCpu) u.cpuMs += static_cast<double>(onCpu) / 1e6;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        u.switches += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
      }
    }
  }
  return u;
}

Usage usageOf(const std::vector<pid_t>& pids) {
  Usage sum;
  for (pid_t p : pids) {
    Usage u = usageOf(p);
    sum.cpuMs += u.cpuMs;
    sum.switches += u.switches;
  }
  return sum;
}

// Busy jiffies (hundredths of a second) of the CPUs this process may run on, from /proc/stat:
// how much of them a stretch of the run kept busy, whoever ran there.
long long allowedCpuBusyJiffies() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::ifstream stat("/proc/stat");
  long long busy = 0;
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream in(line.substr(3));
    int cpu = -1;
    in >> cpu;
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) continue;
    long long v = 0;
    for (int field = 0; in >> v; ++field) {
      if (field != 3 && field != 4) busy += v;  // all but idle and iowait
    }
  }
  return busy;
}

// ---- Files and their arrival ------------------------------------------------------------------

void writeAtomic(const std::string& dir, const std::string& name, const std::string& content) {
  std::string tmp = dir + "/../." + name + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::exit(3);
  ::close(fd);
  if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) std::exit(3);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names of entries moved into or written in the watched directories, one blocking read at a time.
class Arrivals {
 public:
  Arrivals() : fd_(::inotify_init1(IN_CLOEXEC)) {}
  ~Arrivals() { ::close(fd_); }
  int Watch(const std::string& dir) { return ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO); }
  // Calls `seen(wd, name)` for each event of the next batch; with a timeout, false when none came.
  bool Next(const std::function<void(int, const std::string&)>& seen, int timeoutMs = -1) {
    if (timeoutMs >= 0) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
    }
    alignas(struct inotify_event) char buf[64 * 1024];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (ev->mask & IN_Q_OVERFLOW) seen(-1, "");  // events were lost: the caller rescans
      if (ev->len > 0) seen(ev->wd, std::string(ev->name, strnlen(ev->name, ev->len)));
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
    return n > 0;
  }

 private:
  int fd_;
};

// ---- The hop floor: 7 plain processes, 12 hops per instance --------------------------------------

// The driver (in the role of the config client) writes to the hub; the hub (appsteward's role)
// passes each file to five leaves in turn (the siblings), each of which answers it; after the
// fifth answer the hub publishes the result, which the driver reads.
constexpr int kLeaves = 5;
const std::string kHopRoot = "/var/tmp/hops";
std::string hopDir(const std::string& name) { return kHopRoot + "/" + name; }

// Tells the driver that the relay watches its directories.
void reportWatching(int readyFd) {
  char one = 1;
  if (::write(readyFd, &one, 1) != 1) std::exit(3);
}

// What the leaves do besides passing the file on: nothing (the hop floor); the work a real
// sibling cannot avoid: keymint's key pair and two signatures (leaf 3) and vmrunner's fork of a
// domain process (leaf 5); or the same with the domain process started as vmrunner starts its
// placeholder domains, by posix_spawn of its own program (not waited for, as a domain is not).
enum class LeafWork { kNone, kCryptoFork, kCryptoSpawn };

void unavoidableWork(int k, LeafWork work) {
  if (k == 3) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    unsigned char digest[32] = {1};
    for (int i = 0; i < 2; ++i) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
      unsigned char sig[80];
      size_t len = sizeof sig;
      if (ctx == nullptr || EVP_PKEY_sign_init(ctx) <= 0 || EVP_PKEY_sign(ctx, sig, &len, digest, sizeof digest) <= 0) {
        std::exit(3);
      }
      EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
  } else if (k == 5 && work == LeafWork::kCryptoFork) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
  } else if (k == 5) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {  // the domains started before, ended by now
    }
    static const char* const argv[] = {VMRUNNER_PATH, "-v", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    if (::posix_spawn(&child, VMRUNNER_PATH, &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      std::exit(3);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
}

[[noreturn]] void runLeaf(int k, int readyFd, LeafWork work) {
  Arrivals in;
  in.Watch(hopDir("leaf" + std::to_string(k) + "in"));
  reportWatching(readyFd);
  const std::string out = hopDir("leaf" + std::to_string(k) + "out");
  for (;;) {
    in.Next([&](int, const std::string& name) {
      std::string content = readAll(hopDir("leaf" + std::to_string(k) + "in") + "/" + name);
      if (work != LeafWork::kNone) unavoidableWork(k, work);
      writeAtomic(out, name, content);
    });
  }
}

[[noreturn]] void runHub(int readyFd) {
  Arrivals in;
  std::vector<int> wds;  // wds[0]: from the driver, wds[k]: the answer of leaf k
  wds.push_back(in.Watch(hopDir("config")));
  for (int k = 1; k <= kLeaves; ++k) wds.push_back(in.Watch(hopDir("leaf" + std::to_string(k) + "out")));
  reportWatching(readyFd);
  for (;;) {
    in.Next([&](int wd, const std::string& name) {
      int from = static_cast<int>(std::find(wds.begin(), wds.end(), wd) - wds.begin());
      std::string dir = from == 0 ? hopDir("config") : hopDir("leaf" + std::to_string(from) + "out");
      std::string content = readAll(dir + "/" + name);
      writeAtomic(from == kLeaves ? hopDir("status") : hopDir("leaf" + std::to_string(from + 1) + "in"), name, content);
    });
  }
}

struct Figures {
  double aloneMs = 0;                     // median wall of one instance alone
  double aloneCpuMs = 0;                  // median CPU of all processes for it
  double manyMsPerInst = 0;               // wall per instance, N at once
  double manyCpuMsPerInst = 0;            // CPU of all processes per instance, N at once
  std::vector<double> aloneCpuByProcess;  // median per process, in the order of Pids()
};

// Writes the instances' inputs with `submit(i)` and waits until `arrived` has seen each of them.
class Run {
 public:
  virtual ~Run() = default;
  virtual void Submit(size_t i) = 0;
  // Blocks for the next batch of changes; gives the instances now complete.
  virtual std::vector<size_t> Completed() = 0;
  virtual void Remove(size_t i) = 0;
  virtual std::vector<pid_t> Pids() = 0;
};

// Submits instances first..first+count-1 at once and waits for them all; gives the wall per
// instance in ms, and the CPU of all processes per instance in `cpuMsPerInst`.
double atOnce(Run& run, size_t first, size_t count, double* cpuMsPerInst) {
  Usage before = usageOf(run.Pids());
  Clock::time_point t0 = Clock::now();
  for (size_t i = first; i < first + count; ++i) run.Submit(i);
  std::set<size_t> waiting;
  for (size_t i = first; i < first + count; ++i) waiting.insert(i);
  while (!waiting.empty()) {
    for (size_t c : run.Completed()) waiting.erase(c);
  }
  const double wall = ms(Clock::now() - t0) / static_cast<double>(count);
  *cpuMsPerInst = (usageOf(run.Pids()).cpuMs - before.cpuMs) / static_cast<double>(count);
  return wall;
}

Figures measure(Run& run, const Options& o, size_t firstIndex) {
  Figures f;
  std::vector<double> walls, cpus;
  const std::vector<pid_t> pids = run.Pids();
  std::vector<std::vector<double>> byProcess(pids.size());
  for (int r = 0; r < o.rounds; ++r) {
    size_t i = firstIndex + static_cast<size_t>(r);
    std::vector<double> each;
    for (pid_t p : pids) each.push_back(usageOf(p).cpuMs);
    Usage before = usageOf(run.Pids());
    Clock::time_point t0 = Clock::now();
    run.Submit(i);
    for (bool done = false; !done;) {
      for (size_t c : run.Completed()) done = done || c == i;
    }
    walls.push_back(ms(Clock::now() - t0));
    cpus.push_back(usageOf(run.Pids()).cpuMs - before.cpuMs);
    for (size_t k = 0; k < pids.size(); ++k) byProcess[k].push_back(usageOf(pids[k]).cpuMs - each[k]);
    run.Remove(i);
  }
  f.aloneMs = median(walls);
  f.aloneCpuMs = median(cpus);
  for (const auto& v : byProcess) f.aloneCpuByProcess.push_back(median(v));

  f.manyMsPerInst = atOnce(run, firstIndex + static_cast<size_t>(o.rounds), o.many, &f.manyCpuMsPerInst);
  return f;
}

class HopRun final : public Run {
 public:
  explicit HopRun(LeafWork work) {
    fs::remove_all(kHopRoot);
    std::vector<std::string> dirs{"config", "status"};
    for (int k = 1; k <= kLeaves; ++k) {
      dirs.push_back("leaf" + std::to_string(k) + "in");
      dirs.push_back("leaf" + std::to_string(k) + "out");
    }
    for (const std::string& d : dirs) fs::create_directories(hopDir(d));
    status_ = arrivals_.Watch(hopDir("status"));
    int ready[2];
    if (::pipe(ready) != 0) std::exit(3);
    for (int k = 1; k <= kLeaves; ++k) start([k, &ready, work] { runLeaf(k, ready[1], work); });
    start([&ready] { runHub(ready[1]); });
    char buf[kLeaves + 1];
    for (size_t got = 0; got < sizeof buf;) {
      ssize_t n = ::read(ready[0], buf, sizeof buf - got);
      if (n <= 0) std::exit(3);
      got += static_cast<size_t>(n);
    }
    ::close(ready[0]);
    ::close(ready[1]);
    content_ = appsteward::testing::OneImageInstance(0, "hop", "file:///var/tmp/hops/image", 0).EncodeJson();
  }
  ~HopRun() override {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  void Submit(size_t i) override { writeAtomic(hopDir("config"), std::to_string(i), content_); }
  std::vector<size_t> Completed() override {
    std::vector<size_t> done;
    arrivals_.Next([&](int wd, const std::string& name) {
      if (wd < 0) return;
      readAll(hopDir("status") + "/" + name);
      done.push_back(std::strtoull(name.c_str(), nullptr, 10));
    });
    return done;
  }
  void Remove(size_t) override {}
  std::vector<pid_t> Pids() override { return pids_; }

 private:
  void start(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) body();
    pids_.push_back(pid);
  }
  Arrivals arrivals_;
  int status_ = -1;
  std::vector<pid_t> pids_;
  std::string content_;
};

// ---- The stack ------------------------------------------------------------------------------

// Waits until `text` appears in the file at `path` (read as it grows), or `deadline` passes.
bool waitForText(const std::string& path, const std::string& text, Clock::time_point deadline) {
  std::string tail;  // what was read and not yet ruled out
  int fd = -1;
  for (off_t at = 0; Clock::now() < deadline; std::this_thread::sleep_for(200us)) {
    if (fd < 0 && (fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) continue;
    char buf[64 * 1024];
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) {
      tail.append(buf, static_cast<size_t>(n));
      if (tail.find(text) != std::string::npos) {
        ::close(fd);
        return true;
      }
      if (tail.size() > text.size()) tail.erase(0, tail.size() - text.size());
    }
  }
  if (fd >= 0) ::close(fd);
  return false;
}

std::string instanceFile(size_t i) { return appsteward::testing::WorkloadUuid(i) + ".json"; }

class StackRun final : public Run {
 public:
  // `programs`: the agents to start, in order; appsteward last.
  explicit StackRun(const std::vector<std::pair<std::string, std::string>>& programs) {
    for (const auto& [name, path] : programs) {
      // vmrunner's domains are placeholder processes: the benchmark measures the agents, not guests.
      std::vector<std::string> args =
          name == "vmrunner" ? testsupport::kPlaceholderDomains : std::vector<std::string>{};
      programs_.push_back(std::make_unique<testsupport::Program>(path, args, "/var/tmp/bench-" + name + ".log"));
      if (name == "netweaver" && !testsupport::WaitFor([] {
            return types::PathExists("/var/run/netweaver/DeviceNetworkStatus/global.json");
          })) {
        std::fprintf(stderr, "stack_bench: netweaver did not publish the device status\n");
        std::exit(1);
      }
    }
    if (!testsupport::WaitFor([] { return types::PathExists(appsteward::kStatusDir); }, 60s)) {
      std::fprintf(stderr, "stack_bench: appsteward did not come up\n");
      std::exit(1);
    }
    arrivals_.Watch(appsteward::kStatusDir);
    fs::create_directories("/var/tmp/images");
  }
  ~StackRun() override {
    for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) (*it)->Stop();
  }
  void Submit(size_t i) override {
    // One image per instance, so that each takes the whole road.
    std::string image = "/var/tmp/images/" + std::to_string(i);
    std::string content = "image " + std::to_string(i);
    testsupport::WriteFile(image, content);
    types::AppInstanceConfig c =
        appsteward::testing::OneImageInstance(i, "app" + std::to_string(i), "file://" + image, i);
    (*c.StorageConfigList)[0].ImageSha256 = testsupport::Sha256Hex(content);
    (*c.StorageConfigList)[0].Format = "raw";
    if (!types::WriteFileAtomic(std::string(appsteward::kConfigDir) + "/" + instanceFile(i), c.EncodeJson(),
                                "cfgcourier")) {
      std::exit(3);
    }
  }
  std::vector<size_t> Completed() override {
    std::vector<size_t> done;
    bool any = arrivals_.Next(
        [&](int wd, const std::string& name) {
          if (wd < 0) {  // the queue overflowed: every status now Activated counts
            for (const std::string& each : testsupport::ListDir(appsteward::kStatusDir)) Activated(each, done);
            return;
          }
          Activated(name, done);
        },
        120000);
    if (!any) {
      std::fprintf(stderr, "stack_bench: no status change for 120 s; logs in /var/tmp/bench-*.log\n");
      std::exit(1);
    }
    return done;
  }
  // Adds instance `name`'s index to `done` when its status says Activated.
  static void Activated(const std::string& name, std::vector<size_t>& done) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) return;
    types::Result<std::string> text = types::ReadRecordFile(std::string(appsteward::kStatusDir) + "/" + name);
    types::AppInstanceStatus s;
    if (!text || !s.DecodeJson(*text).ok() || !s.Activated) return;
    done.push_back(std::strtoull(name.substr(name.rfind('-') + 1).c_str(), nullptr, 16));
  }
  void Remove(size_t i) override {
    ::unlink((std::string(appsteward::kConfigDir) + "/" + instanceFile(i)).c_str());
    std::string status = std::string(appsteward::kStatusDir) + "/" + instanceFile(i);
    testsupport::WaitFor([&] { return !types::PathExists(status); }, 60s);
    ::unlink(("/var/tmp/images/" + std::to_string(i)).c_str());
  }
  std::vector<pid_t> Pids() override {
    std::vector<pid_t> pids;
    for (const auto& p : programs_) pids.push_back(p->pid());
    return pids;
  }
  // Stops appsteward (started last) and starts it again on the same files, its output to
  // `logPath`; gives the ms from its start until it has handled every record present at start
  // (its config scan ended, the unclaimed records released).
  double RestartAppsteward(const std::string& logPath) {
    programs_.back()->Stop();
    programs_.pop_back();
    Clock::time_point t0 = Clock::now();
    programs_.push_back(std::make_unique<testsupport::Program>(APPSTEWARD_PATH, std::vector<std::string>{}, logPath));
    if (!waitForText(logPath, "ReleaseUnclaimed done\n", Clock::now() + 600s)) {
      std::fprintf(stderr, "stack_bench: appsteward did not finish its start-up in 600 s; log in %s\n",
                   logPath.c_str());
      std::exit(1);
    }
    const double wall = ms(Clock::now() - t0);
    startCpuMs_ = usageOf(programs_.back()->pid()).cpuMs;
    return wall;
  }
  // appsteward's CPU over its last start-up, all threads.
  double StartCpuMs() const { return startCpuMs_; }
  void RemoveAll(size_t first, size_t count) {
    for (size_t i = first; i < first + count; ++i)
      ::unlink((std::string(appsteward::kConfigDir) + "/" + instanceFile(i)).c_str());
    testsupport::WaitFor([] { return testsupport::ListDir(appsteward::kStatusDir).size() <= 1; }, 300s);
  }

 private:
  std::vector<std::unique_ptr<testsupport::Program>> programs_;
  Arrivals arrivals_;
  double startCpuMs_ = 0;
};

// ---- appsteward's system calls per instance ------------------------------------------------------

// `strace -c -f` attached to a running process, counting its system calls (all threads) until
// Total() detaches it.
class SyscallCount {
 public:
  explicit SyscallCount(pid_t pid) : out_("/var/tmp/bench-strace-" + std::to_string(pid) + ".txt") {
    tracer_ = ::fork();
    if (tracer_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      const std::string target = std::to_string(pid);
      ::execlp("strace", "strace", "-c", "-f", "-q", "-o", out_.c_str(), "-p", target.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Attached once the kernel names a tracer of the process.
    attached_ = testsupport::WaitFor([pid] {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
      }
      return false;
    });
  }
  // Detaches; the calls counted, or -1 when strace could not count.
  long Total() {
    ::kill(tracer_, SIGINT);
    int status = 0;
    ::waitpid(tracer_, &status, 0);
    if (!attached_) return -1;
    // "100.00    0.111689           3     29178      1002 total": calls is the fourth column.
    std::istringstream text(readAll(out_));
    for (std::string line; std::getline(text, line);) {
      if (line.find(" total") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string percent, seconds, perCall;
      long calls = -1;
      if (fields >> percent >> seconds >> perCall >> calls) return calls;
    }
    return -1;
  }

 private:
  std::string out_;
  pid_t tracer_ = -1;
  bool attached_ = false;
};

struct SyscallsPerInstance {
  double install = -1;  // config written to Activated
  double removal = -1;  // config removed to its status gone
};

// appsteward's system calls for `count` instances, one at a time from `first` on: the installs
// counted together, then the removals.
SyscallsPerInstance countSyscalls(StackRun& stack, size_t first, size_t count) {
  SyscallsPerInstance out;
  const pid_t appsteward = stack.Pids().back();
  {
    SyscallCount counting(appsteward);
    for (size_t i = first; i < first + count; ++i) {
      stack.Submit(i);
      for (bool done = false; !done;) {
        for (size_t c : stack.Completed()) done = done || c == i;
      }
    }
    const long calls = counting.Total();
    if (calls >= 0) out.install = static_cast<double>(calls) / static_cast<double>(count);
  }
  {
    SyscallCount counting(appsteward);
    for (size_t i = first; i < first + count; ++i) stack.Remove(i);
    const long calls = counting.Total();
    if (calls >= 0) out.removal = static_cast<double>(calls) / static_cast<double>(count);
  }
  return out;
}

// The real siblings and keymint, in the order they start; appsteward last.
const std::vector<std::pair<std::string, std::string>>& realStack() {
  static const std::vector<std::pair<std::string, std::string>> programs{
      {"netweaver", NETWEAVER_PATH}, {"imgcheck", IMGCHECK_PATH}, {"fetcher", FETCHER_PATH},
      {"vmrunner", VMRUNNER_PATH},   {"keymint", KEYMINT_PATH},   {"appsteward", APPSTEWARD_PATH}};
  return programs;
}

// Scripted siblings run in this process; only appsteward is a process of its own.
class ScriptedRun final : public Run {
 public:
  ScriptedRun() {
    siblings_.Start();
    stack_ =
        std::make_unique<StackRun>(std::vector<std::pair<std::string, std::string>>{{"appsteward", APPSTEWARD_PATH}});
  }
  void Submit(size_t i) override { stack_->Submit(i); }
  std::vector<size_t> Completed() override { return stack_->Completed(); }
  void Remove(size_t i) override { stack_->Remove(i); }
  std::vector<pid_t> Pids() override { return stack_->Pids(); }

 private:
  appsteward::testing::Siblings siblings_;
  std::unique_ptr<StackRun> stack_;
};

void wipe() {
  for (const char* root : {"/var/tmp", "/var/run"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) fs::remove_all(e.path(), ec);
  }
}

Usage idle(const std::vector<pid_t>& pids, int seconds) {
  // Let what is still under way end: the last changes, and the metrics file each agent writes
  // once more up to kMetricsInterval after its last served change.
  std::this_thread::sleep_for(watch::kMetricsInterval + 2s);
  Usage before = usageOf(pids);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Usage after = usageOf(pids);
  return {after.cpuMs - before.cpuMs, after.switches - before.switches};
}

// ---- Scale: N instances at once, the memory they hold, and the start-up with them present -----

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The floor of appsteward's start-up: a plain process that reads each record file in the
// directories appsteward reads at start once (list, open, read, close), and with `logBytes`
// writes that many bytes to a log file in writes of 64 KiB (appsteward's gathered lines). Gives
// its wall in ms, from fork to reaped; `files` says how many it read, `cpuMs` the CPU it used.
double readEveryRecordOnce(size_t* files, double* cpuMs, size_t logBytes = 0) {
  int counted[2];
  if (::pipe(counted) != 0) std::exit(3);
  Clock::time_point t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> dirs(std::begin(appsteward::kOwnedDirs), std::end(appsteward::kOwnedDirs));
    dirs.push_back(appsteward::kDeviceNetworkStatusDir);
    size_t n = 0;
    char buf[64 * 1024];
    for (const std::string& dir : dirs) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
        ++n;
      }
    }
    if (logBytes > 0) {
      int log = ::open("/var/tmp/bench-floor.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::memset(buf, 'x', sizeof buf);
      for (size_t left = logBytes; left > 0;) {
        const size_t chunk = std::min(left, sizeof buf);
        if (::write(log, buf, chunk) != static_cast<ssize_t>(chunk)) ::_exit(3);
        left -= chunk;
      }
      ::close(log);
    }
    if (::write(counted[1], &n, sizeof n) != sizeof n) ::_exit(3);
    ::_exit(0);
  }
  struct rusage used {};
  ::wait4(pid, nullptr, 0, &used);
  const double wall = ms(Clock::now() - t0);
  *cpuMs = (static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e3 +
            static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e3);
  if (::read(counted[0], files, sizeof *files) != sizeof *files) std::exit(3);
  ::close(counted[0]);
  ::close(counted[1]);
  return wall;
}

// How many of instances first..first+count-1 have their "handleCreate done" line in the log
// (the display name is "app<i>"), and whether the log ends with a whole line.
size_t instancesLogged(const std::string& logPath, size_t first, size_t count, bool* wholeLines) {
  const std::string log = readAll(logPath);
  *wholeLines = !log.empty() && log.back() == '\n';
  std::set<size_t> seen;
  const std::string mark = "handleCreate done for app";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    size_t i = std::strtoull(log.c_str() + at + mark.size(), nullptr, 10);
    if (i >= first && i < first + count) seen.insert(i);
  }
  return seen.size();
}

void scale(const Options& o) {
  constexpr size_t kSmall = 100;
  constexpr int kSmallRuns = 3;
  constexpr int kStarts = 3;
  StackRun stack(realStack());
  size_t next = 1;
  std::vector<double> small, smallCpus;
  double cpu = 0;
  // The CPU each agent has used so far, in the order of realStack().
  auto cpuByAgent = [&stack] {
    std::vector<double> each;
    for (pid_t p : stack.Pids()) each.push_back(usageOf(p).cpuMs);
    return each;
  };
  std::vector<double> smallByAgent(realStack().size(), 0);
  long long smallBusy = 0;
  for (int r = 0; r < kSmallRuns; ++r, next += kSmall) {
    const std::vector<double> before = cpuByAgent();
    const long long jiffiesBefore = allowedCpuBusyJiffies();
    small.push_back(atOnce(stack, next, kSmall, &cpu));
    const std::vector<double> after = cpuByAgent();
    const long long jiffiesAfter = allowedCpuBusyJiffies();
    smallBusy += jiffiesAfter - jiffiesBefore;
    for (size_t k = 0; k < after.size(); ++k) smallByAgent[k] += after[k] - before[k];
    smallCpus.push_back(cpu);
    stack.RemoveAll(next, kSmall);
  }
  std::vector<long> rssBefore;
  for (pid_t p : stack.Pids()) rssBefore.push_back(rssKb(p));
  const std::vector<double> cpuBefore = cpuByAgent();
  const long long jiffiesBefore = allowedCpuBusyJiffies();
  const size_t first = next;
  const double big = atOnce(stack, first, o.scale, &cpu);
  const std::vector<double> cpuAfter = cpuByAgent();
  const long long jiffiesAfter = allowedCpuBusyJiffies();
  std::vector<long> rssAfter;
  for (pid_t p : stack.Pids()) rssAfter.push_back(rssKb(p));
  std::printf(
      "scale: %zu at once %.3f ms/inst (CPU %.3f ms/inst, all agents); %zu at once, median of %d: %.3f ms/inst "
      "(CPU %.3f ms/inst)\n",
      o.scale, big, cpu, kSmall, kSmallRuns, median(small), median(smallCpus));
  // Jiffies are hundredths of a second: busy ones per instance, in ms.
  const double busyMsPerInst = 10.0 * static_cast<double>(jiffiesAfter - jiffiesBefore) / static_cast<double>(o.scale);
  const double smallBusyMsPerInst = 10.0 * static_cast<double>(smallBusy) / (kSmall * kSmallRuns);
  std::printf(
      "the CPUs this run may use, busy (all processes, the domains' and this driver's too): %.3f ms per instance "
      "%zu at once, %.3f ms %zu at once\n",
      busyMsPerInst, o.scale, smallBusyMsPerInst, kSmall);
  std::printf("CPU per instance by agent, %zu at once against %zu at once:", o.scale, kSmall);
  for (size_t k = 0; k < cpuAfter.size(); ++k) {
    std::printf(" %s %.3f/%.3f ms", realStack()[k].first.c_str(),
                (cpuAfter[k] - cpuBefore[k]) / static_cast<double>(o.scale),
                smallByAgent[k] / static_cast<double>(kSmall * kSmallRuns));
  }
  std::printf("\n");
  std::printf("RSS with %zu installed against 0, KB per instance:", o.scale);
  double allKb = 0;
  for (size_t k = 0; k < rssAfter.size(); ++k) {
    const double perInst = static_cast<double>(rssAfter[k] - rssBefore[k]) / static_cast<double>(o.scale);
    allKb += perInst;
    std::printf(" %s %.2f (%ld -> %ld KB)", realStack()[k].first.c_str(), perInst, rssBefore[k], rssAfter[k]);
  }
  std::printf("\n");
  const double appstewardKb = static_cast<double>(rssAfter.back() - rssBefore.back()) / static_cast<double>(o.scale);
  // Watcher queues that overflowed on the way (each costs its agent a rescan of the directory).
  std::printf("inotify queue overflows, %zu at once:", o.scale);
  for (const auto& [name, path] : realStack()) {
    const std::string log = readAll("/var/tmp/bench-" + name + ".log");
    size_t overflows = 0;
    for (size_t at = log.find("queue overflow"); at != std::string::npos; at = log.find("queue overflow", at + 1)) {
      ++overflows;
    }
    std::printf(" %s %zu", name.c_str(), overflows);
  }
  std::printf("\n");
  bool wholeLines = false;
  const size_t logged = instancesLogged("/var/tmp/bench-appsteward.log", first, o.scale, &wholeLines);
  std::printf("appsteward's log: %zu of %zu instances have their lines, %s\n", logged, o.scale,
              wholeLines ? "ends with a whole line" : "ends inside a line");

  std::vector<double> starts, floors, startCpus, floorCpus, loggingFloors;
  size_t files = 0, logBytes = 0;
  for (int r = 0; r < kStarts; ++r) {
    double floorCpu = 0;
    floors.push_back(readEveryRecordOnce(&files, &floorCpu));
    floorCpus.push_back(floorCpu);
    const std::string log = "/var/tmp/bench-appsteward-" + std::to_string(r) + ".log";
    starts.push_back(stack.RestartAppsteward(log));
    startCpus.push_back(stack.StartCpuMs());
    logBytes = readAll(log).size();
    loggingFloors.push_back(readEveryRecordOnce(&files, &floorCpu, logBytes));
    if (r + 1 == kStarts) {  // where the last start-up spent its time, by its own log lines
      std::istringstream lines(readAll(log));
      for (std::string line; std::getline(lines, line);) {
        for (const char* step : {"Starting appsteward", "Read back", "Handling initial imgcheck", "Handling all inputs",
                                 "Sibling status scans done", "ReleaseUnclaimed done"}) {
          if (line.find(step) != std::string::npos) std::printf("  start-up step: %s\n", line.c_str());
        }
      }
    }
  }
  std::printf("start-up CPU: appsteward %.1f ms, plain reader %.1f ms (medians)\n", median(startCpus),
              median(floorCpus));
  std::printf("start-up with %zu instances present: %.1f ms (runs:", o.scale, median(starts));
  for (double v : starts) std::printf(" %.1f", v);
  std::printf("); reading each of the %zu record files once: %.1f ms (runs:", files, median(floors));
  for (double v : floors) std::printf(" %.1f", v);
  std::printf(")\n");

  const std::string n = std::to_string(o.scale);
  row(o, "wall per instance, " + n + " at once, real siblings", fmtMs(big),
      std::to_string(kSmall) + " at once " + fmtMs(median(small)), big / median(small), "<= 1.3");
  row(o, "CPU per instance, " + n + " at once, all agents", fmtMs(cpu),
      std::to_string(kSmall) + " at once " + fmtMs(median(smallCpus)), cpu / median(smallCpus), "(info)");
  row(o, "appsteward log to a file, " + n + " at once",
      std::to_string(logged) + " instances logged" + (wholeLines ? "" : ", cut line"), n,
      static_cast<double>(logged) / static_cast<double>(o.scale), "1.00, whole lines");
  char kb[64];
  std::snprintf(kb, sizeof kb, "%.2f KB/inst", appstewardKb);
  row(o, "appsteward RSS, " + n + " installed, real siblings", kb, "10 KB/inst", appstewardKb / 10, "<= 1.00");
  std::snprintf(kb, sizeof kb, "%.2f KB/inst", allKb);
  row(o, "RSS of all agents, " + n + " installed", kb, "10 KB/inst", allKb / 10, "(info)");
  row(o, "appsteward start-up, " + n + " instances present", fmtMs(median(starts)),
      "read " + std::to_string(files) + " record files once " + fmtMs(median(floors)), median(starts) / median(floors),
      "<= 1.7");
  row(o, "appsteward start-up, " + n + " instances present", fmtMs(median(starts)),
      "the same, and its " + std::to_string(logBytes / 1000000) + " MB of log lines written " +
          fmtMs(median(loggingFloors)),
      median(starts) / median(loggingFloors), "(info)");
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") o.rounds = std::atoi(argv[i + 1]);
    else if (a == "--many") o.many = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--idle") o.idleSeconds = std::atoi(argv[i + 1]);
    else if (a == "--label") o.label = argv[i + 1];
    else if (a == "--scale") o.scale = std::strtoul(argv[i + 1], nullptr, 10);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::string why;
  if (!testsupport::EnterPrivateNamespace(&why)) {
    std::fprintf(stderr, "cannot enter a private mount namespace: %s\n", why.c_str());
    return 1;
  }
  types::log::SetOutputFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));  // the scripted siblings log
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (o.scale > 0) {
    wipe();
    scale(o);
    return 0;
  }

  Figures floor;
  {
    HopRun hops(LeafWork::kNone);
    floor = measure(hops, o, 0);
  }
  Figures workFloor;
  {
    HopRun hops(LeafWork::kCryptoFork);
    workFloor = measure(hops, o, 0);
  }
  Figures spawnFloor;
  {
    HopRun hops(LeafWork::kCryptoSpawn);
    spawnFloor = measure(hops, o, 0);
  }
  std::printf(
      "hop floor with keymint's key pair and 2 signatures and vmrunner's spawn of its own program: alone %.3f ms "
      "(CPU %.3f ms), %zu at once %.3f ms/inst (CPU %.3f ms/inst)\n",
      spawnFloor.aloneMs, spawnFloor.aloneCpuMs, o.many, spawnFloor.manyMsPerInst, spawnFloor.manyCpuMsPerInst);
  std::printf(
      "hop floor with keymint's key pair and 2 signatures and vmrunner's fork: alone %.3f ms (CPU %.3f ms), "
      "%zu at once %.3f ms/inst (CPU %.3f ms/inst)\n",
      workFloor.aloneMs, workFloor.aloneCpuMs, o.many, workFloor.manyMsPerInst, workFloor.manyCpuMsPerInst);
  std::printf(
      "hop floor (12 hops, 7 processes): alone %.3f ms (CPU %.3f ms), %zu at once %.3f ms/inst (CPU %.3f ms/inst)\n",
      floor.aloneMs, floor.aloneCpuMs, o.many, floor.manyMsPerInst, floor.manyCpuMsPerInst);

  wipe();
  Figures scripted;
  {
    ScriptedRun run;
    scripted = measure(run, o, 1);
  }
  std::printf("scripted siblings: alone %.3f ms, %zu at once %.3f ms/inst (appsteward CPU %.3f ms/inst)\n",
              scripted.aloneMs, o.many, scripted.manyMsPerInst, scripted.manyCpuMsPerInst);

  wipe();
  Figures real;
  Usage idleNone, idleMany;
  SyscallsPerInstance syscalls;
  {
    StackRun stack(realStack());
    idleNone = idle(stack.Pids(), o.idleSeconds);
    real = measure(stack, o, 1);
    idleMany = idle(stack.Pids(), o.idleSeconds);
    stack.RemoveAll(1 + static_cast<size_t>(o.rounds), o.many);
    syscalls = countSyscalls(stack, 1 + static_cast<size_t>(o.rounds) + o.many, kSyscallInstances);
  }
  std::printf("real siblings: alone %.3f ms (CPU %.3f ms), %zu at once %.3f ms/inst (CPU %.3f ms/inst)\n", real.aloneMs,
              real.aloneCpuMs, o.many, real.manyMsPerInst, real.manyCpuMsPerInst);
  std::printf("CPU of one instance alone, median per agent:");
  for (size_t k = 0; k < real.aloneCpuByProcess.size() && k < realStack().size(); ++k) {
    std::printf(" %s %.3f ms", realStack()[k].first.c_str(), real.aloneCpuByProcess[k]);
  }
  std::printf("; hop floor per relay:");
  for (double v : floor.aloneCpuByProcess) std::printf(" %.3f", v);
  std::printf(" ms\n");
  std::printf("idle %d s: 0 instances CPU %.1f ms, %llu switches; %zu instances CPU %.1f ms, %llu switches\n",
              o.idleSeconds, idleNone.cpuMs, static_cast<unsigned long long>(idleNone.switches), o.many, idleMany.cpuMs,
              static_cast<unsigned long long>(idleMany.switches));

  std::printf(
      "appsteward system calls per instance, one at a time (strace -c -f, %zu instances): install %.1f, "
      "removal %.1f\n",
      kSyscallInstances, syscalls.install, syscalls.removal);
  std::printf("@many\t%.4f\n", real.manyMsPerInst);  // for the pinned-against-unpinned row of scripts/bench-stack
  const std::string hop = "hop floor";
  row(o, "one instance to Activated, real siblings", fmtMs(real.aloneMs), hop + " " + fmtMs(floor.aloneMs),
      real.aloneMs / floor.aloneMs, "<= 2");
  row(o, "one instance to Activated, scripted siblings", fmtMs(scripted.aloneMs), hop + " " + fmtMs(floor.aloneMs),
      scripted.aloneMs / floor.aloneMs, "<= 2");
  row(o, "CPU per instance alone, all agents", fmtMs(real.aloneCpuMs), hop + " CPU " + fmtMs(floor.aloneCpuMs),
      real.aloneCpuMs / floor.aloneCpuMs, "<= 2");
  row(o, "CPU per instance, " + std::to_string(o.many) + " at once, all agents", fmtMs(real.manyCpuMsPerInst),
      hop + " CPU " + fmtMs(floor.manyCpuMsPerInst), real.manyCpuMsPerInst / floor.manyCpuMsPerInst, "<= 2");
  row(o, "wall per instance, " + std::to_string(o.many) + " at once, real siblings", fmtMs(real.manyMsPerInst),
      hop + " " + fmtMs(floor.manyMsPerInst), real.manyMsPerInst / floor.manyMsPerInst,
      "(info; pinned vs unpinned <= 1.3)");
  const std::string work = "hop + crypto + fork floor";
  row(o, "one instance to Activated, real siblings", fmtMs(real.aloneMs), work + " " + fmtMs(workFloor.aloneMs),
      real.aloneMs / workFloor.aloneMs, "<= 2.0");
  row(o, "CPU per instance alone, all agents", fmtMs(real.aloneCpuMs), work + " CPU " + fmtMs(workFloor.aloneCpuMs),
      real.aloneCpuMs / workFloor.aloneCpuMs, "(info)");
  const std::string spawn = "hop + crypto + domain spawn floor";
  row(o, "one instance to Activated, real siblings", fmtMs(real.aloneMs), spawn + " " + fmtMs(spawnFloor.aloneMs),
      real.aloneMs / spawnFloor.aloneMs, "(info)");
  row(o, "CPU per instance, " + std::to_string(o.many) + " at once, all agents", fmtMs(real.manyCpuMsPerInst),
      work + " CPU " + fmtMs(workFloor.manyCpuMsPerInst), real.manyCpuMsPerInst / workFloor.manyCpuMsPerInst, "(info)");
  char calls[64];
  std::snprintf(calls, sizeof calls, "%.0f", syscalls.install);
  row(o, "appsteward system calls per instance, config to Activated, alone", calls, "150", syscalls.install / 150,
      "<= 1");
  std::snprintf(calls, sizeof calls, "%.0f", syscalls.removal);
  row(o, "appsteward system calls per instance, removal, alone", calls, "150", syscalls.removal / 150, "(info)");
  char idleText[96];
  std::snprintf(idleText, sizeof idleText, "%.1f ms CPU, %.2f wake-ups/s", idleNone.cpuMs,
                static_cast<double>(idleNone.switches) / o.idleSeconds);
  row(o, "idle " + std::to_string(o.idleSeconds) + " s, 0 instances, all agents", idleText, "0", 0, "0 CPU, 0/s");
  std::snprintf(idleText, sizeof idleText, "%.1f ms CPU, %.2f wake-ups/s", idleMany.cpuMs,
                static_cast<double>(idleMany.switches) / o.idleSeconds);
  row(o, "idle " + std::to_string(o.idleSeconds) + " s, " + std::to_string(o.many) + " instances, all agents", idleText,
      "0", 0, "0 CPU, 0/s");
  return 0;
}
