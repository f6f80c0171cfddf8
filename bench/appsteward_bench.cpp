// End-to-end benchmark of appsteward: N instances (one image each, one overlay) from config to
// Activated, with scripted sibling doubles that answer at once. The agent runs as its own
// process with standard output to a file, in a private mount namespace that the driver enters.
//
// For each size it reports the median over several runs of the wall time from the first config
// written to the last status seen Activated, instances per second, the time per instance (also
// as the agent's own CPU time, all its threads, over the same span), and
// the share of that time spent in the per-event image-check dump (every taken imgcheck status
// logs one line per known image). The dump's cost is measured in the same run by running the
// agent's own dump code over the same sequence of image statuses (see dumpCost).
// Also printed: the raw cost of the record files one instance needs (atomic write of the same
// size), as a bound, and the agent's peak RSS at the largest size.
//
//   appsteward_bench [sizes...]      (default: 10 100 1000)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "appsteward/agent.h"
#include "appsteward/dirs.h"
#include "appsteward/tests/siblings.h"
#include "tests/support/sandbox.h"
#include "types/appinstancetypes.h"
#include "types/dirs.h"
#include "types/log.h"
#include "types/recordfile.h"
#include "watch/queue.h"
#include "watch/watchconfigstatus.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using appsteward::kConfigDir;
using appsteward::kStatusDir;

constexpr char kOutput[] = "/var/tmp/appsteward-bench.out";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void wipe() {
  for (const char* root : {"/var/tmp", "/run"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) fs::remove_all(e.path(), ec);
  }
}

std::string uuidOf(size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08zx-0000-4000-8000-%012zx", i % 0x100000000, i % 0x1000000000000);
  return buf;
}

types::AppInstanceConfig configOf(size_t i) {
  types::AppInstanceConfig c;
  c.UUIDandVersion.UUID = *types::ParseUuid(uuidOf(i));
  c.UUIDandVersion.Version = "1";
  c.DisplayName = "bench-" + std::to_string(i);
  c.FixedResources.Memory = 1024;
  c.FixedResources.VCpus = 1;
  c.Activate = true;
  types::StorageConfig sc;
  sc.DownloadURL = "https://images.example/app-" + std::to_string(i) + ".qcow2";
  char sha[65];
  std::snprintf(sha, sizeof sha, "%064zx", i + 1);
  sc.ImageSha256 = sha;
  sc.Format = "qcow2";
  c.StorageConfigList = std::vector<types::StorageConfig>{sc};
  types::EIDOverlayConfig ol;
  ol.IID = 1;
  ol.Allocate = true;
  c.OverlayNetworkList = std::vector<types::EIDOverlayConfig>{ol};
  c.UnderlayNetworkList = std::vector<types::UnderlayNetworkConfig>{{}};
  return c;
}

size_t countLines(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

long peakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    std::getline(in, key);
  }
  return -1;
}

// CPU time of all threads of a process so far, in seconds (scheduler statistics, ns resolution).
double cpuSeconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

struct RunResult {
  double seconds = 0;
  double agentCpu = 0;  // the agent's CPU time over the same span
  size_t dumpLines = 0;
  long peakRssKb = 0;
};

// One run: fresh directories, siblings, the agent, N configs, wait for N Activated.
RunResult runOnce(size_t n) {
  wipe();
  auto siblings = std::make_unique<appsteward::testing::Siblings>();
  siblings->Start();
  for (const char* dir : {kConfigDir, kStatusDir}) {
    if (!types::PrepareDirectory(dir, true).ok()) std::exit(1);
  }

  int out = ::open(kOutput, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(APPSTEWARD_BINARY, "appsteward", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out);

  // Follow the published statuses as they change.
  watch::QueueHub hub;
  watch::LineQueue changes(hub);
  auto watcher = watch::StartWatchStatus(kStatusDir, changes);
  // The agent is up once the restart chain has reached vmrunner.
  auto deadline = Clock::now() + 30s;
  while (!types::PathExists(std::string(appsteward::kVmrunnerConfigDir) + "/restart")) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "appsteward did not come up\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(1ms);
  }

  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < n; ++i) {
    types::AppInstanceConfig c = configOf(i);
    files.emplace_back(std::string(kConfigDir) + "/" + c.Key() + ".json", c.EncodeJson());
  }
  std::unordered_set<std::string> waiting;
  for (size_t i = 0; i < n; ++i) waiting.insert(uuidOf(i) + ".json");

  const double cpuAtStart = cpuSeconds(pid);
  Clock::time_point start = Clock::now();
  for (const auto& [path, json] : files) {
    if (!types::WriteFileAtomic(path, json, "cfgcourier").ok()) std::exit(1);
  }
  deadline = Clock::now() + 600s;
  while (!waiting.empty()) {
    std::optional<std::string> line = changes.ReceiveFor(1s);
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "timed out with %zu instances not Activated\n", waiting.size());
      std::exit(1);
    }
    if (!line || line->size() < 3 || (*line)[0] != 'M') continue;
    std::string name = line->substr(2);
    if (waiting.count(name) == 0) continue;
    types::Result<std::string> text = types::ReadRecordFile(std::string(kStatusDir) + "/" + name);
    types::AppInstanceStatus s;
    if (text && s.DecodeJson(*text).ok() && s.Activated) waiting.erase(name);
  }
  RunResult r;
  r.seconds = seconds(Clock::now() - start);
  r.agentCpu = cpuSeconds(pid) - cpuAtStart;
  r.peakRssKb = peakRssKb(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  hub.Close();
  watcher.reset();
  siblings.reset();
  r.dumpLines = countLines(kOutput, "\timgcheckStatus[");
  return r;
}

// The cost of the image-check dumps of a run of `n` instances, measured on the agent's own
// code: the same n statuses taken one after the other by a fresh imgcheck client, with only
// the dump after each one timed, its lines going to a file of the same file system.
double dumpCost(size_t n) {
  int fd = ::open("/var/tmp/dump-cost.out", O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  types::log::SetOutputFd(fd);
  appsteward::Agent agent;
  Clock::duration spent{};
  for (size_t i = 0; i < n; ++i) {
    const types::AppInstanceConfig config = configOf(i);
    const types::StorageConfig& sc = (*config.StorageConfigList)[0];
    types::VerifyImageStatus vs;
    vs.Safename = types::UrlToSafename(sc.DownloadURL, sc.ImageSha256);
    vs.ImageSha256 = sc.ImageSha256;
    vs.State = types::SwStateVerified;
    agent.imgcheck.handleVerifyImageStatusModify(vs.Safename, vs);  // takes it, and dumps once
    Clock::time_point start = Clock::now();
    agent.imgcheck.dumpImgcheckStatus();
    spent += Clock::now() - start;
  }
  ::close(fd);
  types::log::SetOutputFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return seconds(spent);
}

// The raw cost of the record files one instance needs: 5 sibling configs and 6 status writes.
double rawFilesPerInstance(size_t samples) {
  types::AppInstanceStatus s;
  s.StorageStatusList.emplace();
  s.StorageStatusList->push_back(std::make_shared<types::StorageStatus>());
  s.EIDList.emplace();
  s.EIDList->push_back(std::make_shared<types::EIDStatusDetails>());
  const std::string json = s.EncodeJson() + std::string(600, ' ');
  fs::create_directories("/var/tmp/raw/dir");
  Clock::time_point start = Clock::now();
  for (size_t i = 0; i < samples * 11; ++i) {
    std::string path = "/var/tmp/raw/dir/" + std::to_string(i % 64) + ".json";
    if (!types::WriteFileAtomic(path, json, "raw").ok()) std::exit(1);
    if (!types::ReadRecordFile(path).ok()) std::exit(1);
  }
  return seconds(Clock::now() - start) / static_cast<double>(samples);
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!testsupport::EnterPrivateNamespace(&why)) {
    std::fprintf(stderr, "cannot enter a private mount namespace: %s\n", why.c_str());
    return 1;
  }
  types::log::SetOutputFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));  // the siblings' watchers log too
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10, 100, 1000};

  std::printf("appsteward end to end, scripted siblings answering at once (medians)\n");
  std::printf("%9s %4s %11s %11s %10s %10s %15s %15s\n", "instances", "runs", "instances/s", "ms/instance",
              "dump share", "dump lines", "ms/inst ex dump", "cpu ms/inst ex");
  double baseWall = 0, lastWall = 0, baseCpu = 0, lastCpu = 0;
  long rss = 0;
  for (size_t n : sizes) {
    int runs = n >= 1000 ? 5 : 9;
    std::vector<double> perInstance, share, exDump, cpuExDump;
    size_t lines = 0;
    for (int r = 0; r < runs; ++r) {
      RunResult res = runOnce(n);
      double dump = dumpCost(n);
      perInstance.push_back(res.seconds / static_cast<double>(n));
      share.push_back(dump / res.seconds);
      exDump.push_back((res.seconds - dump) / static_cast<double>(n));
      cpuExDump.push_back((res.agentCpu - dump) / static_cast<double>(n));
      lines = res.dumpLines;
      rss = res.peakRssKb;
    }
    double pi = median(perInstance);
    double ex = median(exDump);
    double cpu = median(cpuExDump);
    std::printf("%9zu %4d %11.0f %11.3f %9.1f%% %10zu %15.3f %15.3f\n", n, runs, 1.0 / pi, pi * 1e3,
                median(share) * 100, lines, ex * 1e3, cpu * 1e3);
    if (baseWall == 0) {
      baseWall = ex;
      baseCpu = cpu;
    }
    lastWall = ex;
    lastCpu = cpu;
  }
  double raw = rawFilesPerInstance(2000);
  std::printf("raw record files of one instance (11 atomic writes + reads): %.3f ms\n", raw * 1e3);
  std::printf("ratio, time per instance without the dump, %zu vs %zu: %.2fx wall, %.2fx agent CPU "
              "(target within 1.5x)\n",
              sizes.back(), sizes.front(), lastWall / baseWall, lastCpu / baseCpu);
  std::printf("peak RSS of appsteward at %zu instances: %.1f MiB\n", sizes.back(), static_cast<double>(rss) / 1024);
  return 0;
}
