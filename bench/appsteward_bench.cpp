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
// size), as a bound, once more with a reader woken by each write, and the agent's peak RSS.
//
//   appsteward_bench [--once] [sizes...]      (default: 10 100 1000; --once: one run each, no more)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "appsteward/agent.h"
#include "appsteward/fixeddirs.h"
#include "tests/support/sandbox.h"
#include "tests/support/siblings.h"
#include "tests/support/workload.h"
#include "types/appinstancetypes.h"
#include "types/dirs.h"
#include "types/recordfile.h"
#include "types/testing/loghooks.h"
#include "watch/directorywatch.h"
#include "watch/eventloop.h"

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

std::string uuidOf(size_t i) { return appsteward::testing::WorkloadUuid(i); }

// `failing`: the image's URL is one the scripted fetcher refuses, so the instance stays installed
// and waits on its download, and every later fetcher status change reaches it.
types::AppInstanceConfig configOf(size_t i, bool failing = false) {
  return appsteward::testing::OneImageInstance(
      i, "bench-" + std::to_string(i),
      std::string("https://images.example/") + (failing ? "fail/" : "") + "app-" + std::to_string(i) + ".qcow2", i);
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
  std::vector<uint32_t> lineLengths;        // every other line of the agent's output, line feed included
  std::vector<uint32_t> replayLineLengths;  // every line the restarted agent wrote, the dump's included
  double replayCpu = 0;                     // the restarted agent's CPU time, all threads, until it had replayed
  long peakRssKb = 0;
};

// Splits the agent's output into the image-check dump lines (counted) and the others (lengths).
void readOutputLines(RunResult& r) {
  std::ifstream in(kOutput);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\timgcheckStatus[") != std::string::npos) {
      ++r.dumpLines;
    } else {
      r.lineLengths.push_back(static_cast<uint32_t>(line.size() + 1));
    }
  }
}

// The lines that the restarted agent appended to the output after the first run's.
void readReplayLines(RunResult& r) {
  std::ifstream in(kOutput);
  std::string line;
  for (size_t skip = r.dumpLines + r.lineLengths.size(); skip > 0 && std::getline(in, line); --skip) {
  }
  while (std::getline(in, line)) r.replayLineLengths.push_back(static_cast<uint32_t>(line.size() + 1));
}

// Starts the agent with its output to kOutput (appended to, across a restart) and waits until the
// restart chain has reached vmrunner: by then every config present at start has been evaluated.
pid_t startAgent(bool truncate) {
  const std::string marker = std::string(appsteward::kVmrunnerConfigDir) + "/restart";
  ::unlink(marker.c_str());
  int out = ::open(kOutput, O_CREAT | (truncate ? O_TRUNC : O_APPEND) | O_WRONLY | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    // APPSTEWARD_BENCH_WRAPPER runs the agent under a profiler: `valgrind --tool=callgrind`.
    if (const char* wrapper = std::getenv("APPSTEWARD_BENCH_WRAPPER")) {
      ::execl("/bin/sh", "sh", "-c", (std::string("exec ") + wrapper + " " APPSTEWARD_BINARY).c_str(),
              static_cast<char*>(nullptr));
    }
    ::execl(APPSTEWARD_BINARY, "appsteward", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out);
  auto deadline = Clock::now() + 120s;
  while (!types::PathExists(marker)) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "appsteward did not come up\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(100us);
  }
  return pid;
}

void stopAgent(pid_t pid) {
  // A profiler writes its figures when the process ends on a signal it handles.
  ::kill(pid, std::getenv("APPSTEWARD_BENCH_WRAPPER") ? SIGTERM : SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Fresh directories and running siblings.
std::unique_ptr<appsteward::testing::Siblings> freshWorld() {
  wipe();
  auto siblings = std::make_unique<appsteward::testing::Siblings>();
  siblings->Start();
  for (const char* dir : {kConfigDir, kStatusDir}) {
    if (!types::PrepareDirectory(dir, true).ok()) std::exit(1);
  }
  return siblings;
}

// One run: fresh directories, siblings, the agent, N configs, wait for N Activated. With
// `replay`, the agent is then killed and started again on the same files, and the time until
// it has evaluated every instance again is measured.
RunResult runOnce(size_t n, double* replaySeconds = nullptr) {
  auto siblings = freshWorld();
  // Follow the published statuses as they change.
  auto watcher = watch::WatchStatus(kStatusDir);
  watch::EventLoop changes;
  changes.Add(*watcher, 0);
  pid_t pid = startAgent(true);
  auto deadline = Clock::now();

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
    std::optional<watch::EventLoop::Taken> taken = changes.Next(1s);
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "timed out with %zu instances not Activated\n", waiting.size());
      std::exit(1);
    }
    if (!taken || taken->change.op != watch::ChangeOp::kModified) continue;
    const std::string& name = taken->change.name;
    if (waiting.count(name) == 0) continue;
    types::Result<std::string> text = types::ReadRecordFile(std::string(kStatusDir) + "/" + name);
    types::AppInstanceStatus s;
    if (text && s.DecodeJson(*text).ok() && s.Activated) waiting.erase(name);
  }
  RunResult r;
  r.seconds = seconds(Clock::now() - start);
  r.agentCpu = cpuSeconds(pid) - cpuAtStart;
  r.peakRssKb = peakRssKb(pid);
  stopAgent(pid);
  readOutputLines(r);
  if (replaySeconds != nullptr) {
    Clock::time_point t0 = Clock::now();
    pid = startAgent(false);
    *replaySeconds = seconds(Clock::now() - t0);
    r.replayCpu = cpuSeconds(pid);
    stopAgent(pid);
    readReplayLines(r);
  }
  watcher.reset();
  siblings.reset();
  return r;
}

// The names of the status files that the agent puts in place, straight from inotify in the
// thread that waits for them: the latency figure then holds no hand-over of the benchmark's own.
class StatusRewrites {
 public:
  StatusRewrites() : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, kStatusDir, IN_MOVED_TO) < 0) std::exit(1);
  }
  ~StatusRewrites() { ::close(fd_); }
  // The next name put in place, or nullopt after `timeout` without one.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    while (at_ >= filled_) {
      struct pollfd p = {fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (n == 0) return std::nullopt;
      if (n < 0) continue;
      ssize_t got = ::read(fd_, buf_, sizeof buf_);
      if (got <= 0) continue;
      at_ = 0;
      filled_ = static_cast<size_t>(got);
    }
    const auto* ev = reinterpret_cast<const struct inotify_event*>(buf_ + at_);
    at_ += sizeof(struct inotify_event) + ev->len;
    return std::string(ev->name, strnlen(ev->name, ev->len));
  }

 private:
  int fd_;
  alignas(struct inotify_event) char buf_[64 * 1024];
  size_t at_ = 0, filled_ = 0;
};

// Latency of one change with `n` instances installed: each instance's image is one the scripted
// fetcher refuses, so every instance waits on its fetcher status. Then, `changes` times, the
// fetcher status of one instance is rewritten (Failed and Downloading in turn) and the time until
// that instance's status is rewritten is taken. Returns the sorted latencies in seconds.
std::vector<double> changeLatencies(size_t n, size_t count) {
  auto siblings = freshWorld();
  auto rewrites = std::make_unique<StatusRewrites>();
  pid_t pid = startAgent(true);
  std::vector<std::string> statusNames, fetcherPaths;
  for (size_t i = 0; i < n; ++i) {
    types::AppInstanceConfig c = configOf(i, true);
    const types::StorageConfig& sc = (*c.StorageConfigList)[0];
    fetcherPaths.push_back(std::string(appsteward::kFetcherStatusDir) + "/" +
                           types::UrlToSafename(sc.DownloadURL, sc.ImageSha256) + ".json");
    statusNames.push_back(c.Key() + ".json");
    if (!types::WriteFileAtomic(std::string(kConfigDir) + "/" + c.Key() + ".json", c.EncodeJson(), "cfgcourier").ok())
      std::exit(1);
  }
  // Installed once every fetcher status exists and the published statuses have been quiet a while.
  auto deadline = Clock::now() + 600s;
  for (const std::string& path : fetcherPaths) {
    while (!types::PathExists(path)) {
      if (Clock::now() > deadline) std::exit(1);
      std::this_thread::sleep_for(1ms);
    }
  }
  while (rewrites->Next(500ms)) {
  }
  std::vector<double> out;
  for (size_t k = 0; k < count; ++k) {
    size_t i = k % n;
    types::Result<std::string> text = types::ReadRecordFile(fetcherPaths[i]);
    types::FetcherStatus fs;
    if (!text || !fs.DecodeJson(*text).ok()) std::exit(1);
    fs.State = fs.State == types::SwStateFailed ? types::SwStateDownloading : types::SwStateFailed;
    const std::string json = fs.EncodeJson();
    Clock::time_point t0 = Clock::now();
    if (!types::WriteFileAtomic(fetcherPaths[i], json, "fetcher").ok()) std::exit(1);
    for (;;) {
      std::optional<std::string> name = rewrites->Next(5000ms);
      if (!name) {
        std::fprintf(stderr, "no status rewrite of %s after a fetcher change\n", statusNames[i].c_str());
        std::exit(1);
      }
      if (*name == statusNames[i]) break;
    }
    out.push_back(seconds(Clock::now() - t0));
    while (rewrites->Next(0ms)) {  // anything else the change caused, before the next one
    }
  }
  stopAgent(pid);
  rewrites.reset();
  siblings.reset();
  std::sort(out.begin(), out.end());
  return out;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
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
    agent.Evaluate(agent.imgcheck.OnStatusModified(vs));  // takes it, and dumps once
    Clock::time_point start = Clock::now();
    agent.imgcheck.DumpImgcheckStatus();
    spent += Clock::now() - start;
  }
  ::close(fd);
  types::log::SetOutputFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return seconds(spent);
}

// The raw cost of the record files one instance needs: 5 sibling configs and 6 status writes.
// `watched`: a reader blocked on inotify in the directory is woken by every replacement, as each
// of the agent's writes wakes the peer that watches its directory.
double rawFilesPerInstance(size_t samples, bool watched) {
  types::AppInstanceStatus s;
  s.StorageStatusList.emplace();
  s.StorageStatusList->push_back(std::make_shared<types::StorageStatus>());
  s.EIDList.emplace();
  s.EIDList->push_back(std::make_shared<types::EIDStatusDetails>());
  const std::string json = s.EncodeJson() + std::string(600, ' ');
  const std::string dir = "/var/tmp/raw/dir";
  fs::create_directories(dir);
  int inotifyFd = -1, stopFd = -1;
  std::thread reader;
  if (watched) {
    inotifyFd = ::inotify_init1(IN_CLOEXEC);
    stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (inotifyFd < 0 || stopFd < 0 || ::inotify_add_watch(inotifyFd, dir.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
      std::exit(1);
    }
    reader = std::thread([inotifyFd, stopFd] {
      alignas(struct inotify_event) char buf[4096];
      struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) return;
        if (::read(inotifyFd, buf, sizeof buf) < 0 && errno != EINTR) return;
      }
    });
  }
  Clock::time_point start = Clock::now();
  for (size_t i = 0; i < samples * 11; ++i) {
    std::string path = dir + "/" + std::to_string(i % 64) + ".json";
    if (!types::WriteFileAtomic(path, json, "raw").ok()) std::exit(1);
    if (!types::ReadRecordFile(path).ok()) std::exit(1);
  }
  const double spent = seconds(Clock::now() - start);
  if (watched) {
    uint64_t one = 1;
    if (::write(stopFd, &one, sizeof one) != sizeof one) std::exit(1);
    reader.join();
    ::close(inotifyFd);
    ::close(stopFd);
  }
  return spent / static_cast<double>(samples);
}

// The floor of the log lines: the same number of write(2) calls, of the same lengths, to a file
// of the same file system, one call per line as the agent's logger does. Seconds for them all.
double lineWrites(const std::vector<uint32_t>& lengths) {
  int fd = ::open("/var/tmp/line-floor.out", O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  uint32_t longest = 0;
  for (uint32_t n : lengths) longest = std::max(longest, n);
  const std::string text(longest, 'x');
  Clock::time_point start = Clock::now();
  for (uint32_t n : lengths) {
    if (::write(fd, text.data(), n) != static_cast<ssize_t>(n)) std::exit(1);
  }
  const double spent = seconds(Clock::now() - start);
  ::close(fd);
  return spent;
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
  // --once: one run per size and nothing else, for a run under a profiler.
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--once") {
      once = true;
    } else {
      sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {10, 100, 1000};

  std::printf("appsteward end to end, scripted siblings answering at once (medians)\n");
  std::printf("%9s %4s %11s %11s %10s %10s %15s %15s %9s\n", "instances", "runs", "instances/s", "ms/instance",
              "dump share", "dump lines", "ms/inst ex dump", "cpu ms/inst ex", "peak RSS");
  struct SizeFigures {
    size_t n;
    double perInstance, share, exDump, cpuExDump;
    long rssKb;
    std::vector<uint32_t> lineLengths;  // the agent's other lines in the last run of this size
  };
  std::vector<SizeFigures> figures;
  std::vector<double> replay, replayCpu;
  std::vector<uint32_t> replayLines;  // of the last replay
  for (size_t n : sizes) {
    int runs = once ? 1 : n >= 1000 ? 5 : 9;
    std::vector<double> perInstance, share, exDump, cpuExDump;
    size_t lines = 0;
    long rss = 0;
    std::vector<uint32_t> lineLengths;
    for (int r = 0; r < runs; ++r) {
      double replaySeconds = 0;
      RunResult res = runOnce(n, n == sizes.back() ? &replaySeconds : nullptr);
      if (n == sizes.back()) {
        replay.push_back(replaySeconds);
        replayCpu.push_back(res.replayCpu);
        replayLines = std::move(res.replayLineLengths);
      }
      double dump = dumpCost(n);
      perInstance.push_back(res.seconds / static_cast<double>(n));
      share.push_back(dump / res.seconds);
      exDump.push_back((res.seconds - dump) / static_cast<double>(n));
      cpuExDump.push_back((res.agentCpu - dump) / static_cast<double>(n));
      lines = res.dumpLines;
      rss = std::max(rss, res.peakRssKb);
      lineLengths = std::move(res.lineLengths);
    }
    SizeFigures f{n,   median(perInstance),   median(share), median(exDump), median(cpuExDump),
                  rss, std::move(lineLengths)};
    std::printf("%9zu %4d %11.0f %11.3f %9.1f%% %10zu %15.3f %15.3f %6.1f MiB\n", n, runs, 1.0 / f.perInstance,
                f.perInstance * 1e3, f.share * 100, lines, f.exDump * 1e3, f.cpuExDump * 1e3,
                static_cast<double>(rss) / 1024);
    figures.push_back(f);
  }
  if (once) return 0;
  long idleRss = 0;
  for (int r = 0; r < 3; ++r) idleRss = std::max(idleRss, runOnce(0).peakRssKb);
  std::printf("peak RSS of appsteward with no instance: %.1f MiB\n", static_cast<double>(idleRss) / 1024);

  const double raw = rawFilesPerInstance(2000, false);
  std::printf("I/O floor: the record files of one instance (11 atomic writes + reads), plain loop: %.3f ms\n",
              raw * 1e3);
  const double rawWatched = rawFilesPerInstance(2000, true);
  std::printf("I/O floor with a reader woken by each write (inotify): %.3f ms\n", rawWatched * 1e3);
  // The second floor adds the log lines one instance's life writes (the dump's excluded, as in the
  // figure): per size, the median of several passes over the same line lengths.
  std::vector<double> lineFloor;
  for (const SizeFigures& f : figures) {
    std::vector<double> passes;
    for (int r = 0; r < 5; ++r) passes.push_back(lineWrites(f.lineLengths));
    lineFloor.push_back(median(passes) / static_cast<double>(f.n));
    std::printf("I/O + log floor, N=%zu: %.1f lines/instance, one write(2) each: %.3f ms + records %.3f ms\n", f.n,
                static_cast<double>(f.lineLengths.size()) / static_cast<double>(f.n), lineFloor.back() * 1e3,
                raw * 1e3);
  }
  const SizeFigures& first = figures.front();
  const SizeFigures& last = figures.back();
  std::printf("ratio, time per instance without the dump, %zu vs %zu: %.2fx wall, %.2fx agent CPU\n", last.n, first.n,
              last.exDump / first.exDump, last.cpuExDump / first.cpuExDump);
  std::printf("start-up replay of %zu instances: %.1f ms, agent CPU %.1f ms (medians of %zu)\n", last.n,
              median(replay) * 1e3, median(replayCpu) * 1e3, replay.size());
  // Most of a replay is its log lines (the dump of every imgcheck status taken at start among
  // them), one write(2) each: their floor, as for the first run.
  std::vector<double> replayPasses;
  for (int r = 0; r < 5; ++r) replayPasses.push_back(lineWrites(replayLines));
  const double replayLineFloor = median(replayPasses);
  std::printf("start-up replay log floor: %zu lines, one write(2) each: %.1f ms\n", replayLines.size(),
              replayLineFloor * 1e3);

  const size_t latencyInstances = sizes.back();
  std::vector<double> latency = changeLatencies(latencyInstances, 1000);
  const double p50 = percentile(latency, 0.50), p99 = percentile(latency, 0.99);
  std::printf(
      "latency, fetcher status write to the instance's status rewrite, %zu instances installed, "
      "%zu changes: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
      latencyInstances, latency.size(), p50 * 1e3, p99 * 1e3, latency.back() * 1e3);

  // Rows of the summary table that scripts/bench prints at the end.
  auto row = [](const std::string& workload, const std::string& figure, const std::string& floor, double ratio,
                const char* target) {
    std::printf("@table\t%s\t%s\t%s\t%.2f\t%s\n", workload.c_str(), figure.c_str(), floor.c_str(), ratio, target);
  };
  auto text = [](const char* f, double v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, f, v);
    return std::string(buf);
  };
  for (size_t k = 0; k < figures.size(); ++k) {
    const SizeFigures& f = figures[k];
    const std::string name = "appsteward N=" + std::to_string(f.n);
    row(name + " ms/inst ex dump", text("%.3f ms", f.exDump * 1e3),
        text("N=%.0f", static_cast<double>(first.n)) + text(" %.3f ms", first.exDump * 1e3), f.exDump / first.exDump,
        "<= 1.30");
    row(name + " dump share", text("%.1f%%", f.share * 100), text("%.3f ms/inst total", f.perInstance * 1e3), f.share,
        "(info)");
    row(name + " vs I/O floor", text("%.3f ms", f.exDump * 1e3), text("I/O floor %.3f ms", raw * 1e3), f.exDump / raw,
        "<= 3.00");
    row(name + " vs I/O + log floor", text("%.3f ms", f.exDump * 1e3),
        text("I/O + log lines %.3f ms", (raw + lineFloor[k]) * 1e3), f.exDump / (raw + lineFloor[k]), "<= 3.00");
    row(name + " vs I/O + wake + log floor", text("%.3f ms", f.exDump * 1e3),
        text("woken reader + log lines %.3f ms", (rawWatched + lineFloor[k]) * 1e3),
        f.exDump / (rawWatched + lineFloor[k]), "(info)");
  }
  row("appsteward latency p50, " + std::to_string(latencyInstances) + " inst", text("%.3f ms", p50 * 1e3), "2 ms",
      p50 / 2e-3, "(info)");
  row("appsteward latency p99, " + std::to_string(latencyInstances) + " inst", text("%.3f ms", p99 * 1e3), "2 ms",
      p99 / 2e-3, "<= 1.00");
  row("appsteward peak RSS, 0 inst", text("%.1f MiB", static_cast<double>(idleRss) / 1024), "-", 1, "(baseline)");
  for (const SizeFigures& f : figures) {
    if (f.n < 100) continue;
    const double perInstanceKb = static_cast<double>(f.rssKb - idleRss) / static_cast<double>(f.n);
    row("appsteward peak RSS, " + std::to_string(f.n) + " inst",
        text("%.1f MiB", static_cast<double>(f.rssKb) / 1024) + text(" = %.1f KB/inst over idle", perInstanceKb),
        "10 KB/inst", perInstanceKb / 10, "<= 1.00");
  }
  row("appsteward start-up replay, " + std::to_string(last.n) + " inst", text("%.1f ms", median(replay) * 1e3),
      text("first run %.1f ms", last.perInstance * static_cast<double>(last.n) * 1e3),
      median(replay) / (last.perInstance * static_cast<double>(last.n)), "(info)");
  row("appsteward start-up replay vs its log floor", text("%.1f ms", median(replay) * 1e3),
      std::to_string(replayLines.size()) + text(" lines, %.1f ms", replayLineFloor * 1e3),
      median(replay) / replayLineFloor, "(info)");
  return 0;
}
