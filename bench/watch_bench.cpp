// Throughput of the directory messaging path: watcher, rendezvous queue and dispatch into a
// create handler that gets a decoded EIDConfig, against the bound of simply reading and decoding
// the same files in a loop, measured in the same run.
//
//   watch_bench [--files N] [--runs R] [--dir D]
//
// (a) initial scan: N config files present when the watcher starts, timed until "R done";
// (b) written while watching: N files renamed into the watched directory (as records are
//     replaced atomically), timed until the last one has been dispatched.
// Each figure is the median of R runs; log lines go to /dev/null, as their cost is part of
// what watching adds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "types/eidtypes.h"
#include "types/recordfile.h"
#include "types/testing/loghooks.h"
#include "watch/directorywatch.h"
#include "watch/dispatch.h"
#include "watch/eventloop.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  int files = 10000;
  int runs = 5;
  std::string dir = fs::temp_directory_path().string();
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files") o.files = std::atoi(argv[i + 1]);
    else if (flag == "--runs") o.runs = std::atoi(argv[i + 1]);
    else if (flag == "--dir") o.dir = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: watch_bench [--files N] [--runs R] [--dir D]\n");
      std::exit(2);
    }
  }
  return o;
}

// A request as appsteward writes one: instance, IID, allocation prefix.
std::string configJson(uint32_t iid) {
  types::EIDConfig c;
  c.UUIDandVersion.UUID = types::ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value();
  c.UUIDandVersion.Version = "1";
  c.DisplayName = "bench-instance";
  c.IID = iid;
  c.Allocate = true;
  c.AllocationPrefix = std::vector<uint8_t>{0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  c.AllocationPrefixLen = 8;
  return c.EncodeJson();
}

std::string fileName(uint32_t iid) { return "6ba7b810-9dad-11d1-80b4-00c04fd430c8:" + std::to_string(iid) + ".json"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The main loop of an agent with one config source, its create handler counting decoded records.
struct Dispatcher {
  const std::string& config;
  const std::string& status;
  watch::EventLoop& loop;
  int created = 0;

  const watch::ConfigHandlers<types::EIDConfig, types::EIDStatus> handlers{
      .create = [this](const std::string&, types::EIDConfig&) { ++created; },
      .scanDone = [this] { scanDone = true; },
  };

  // Serves changes until `done` says so.
  template <class Done>
  void Serve(Done done) {
    while (!done()) {
      std::optional<watch::EventLoop::Taken> taken = loop.Next(std::chrono::seconds(30));
      if (!taken) {
        std::fprintf(stderr, "watch_bench: no change for 30 s (%d dispatched)\n", created);
        std::exit(1);
      }
      watch::DispatchConfigChange(taken->change, config, status, handlers);
    }
  }
  bool scanDone = false;
};

double readAndDecode(const std::string& config, int files) {
  Clock::time_point start = Clock::now();
  for (int i = 0; i < files; ++i) {
    types::Result<std::string> text = types::ReadRecordFile(config + "/" + fileName(static_cast<uint32_t>(i)));
    types::EIDConfig c;
    if (!text || !c.DecodeJson(*text)) std::abort();
  }
  return files / seconds(start);
}

double initialScan(const std::string& config, const std::string& status, int files) {
  watch::EventLoop loop;
  Dispatcher d{config, status, loop};
  Clock::time_point start = Clock::now();
  std::unique_ptr<watch::LineSource> w = watch::WatchConfigStatus(config, status);
  loop.Add(*w, 0);
  d.Serve([&] { return d.scanDone; });
  double rate = d.created / seconds(start);
  if (d.created != files) std::abort();
  return rate;
}

double writtenWhileWatching(const std::string& config, const std::string& status, const std::string& staging,
                            int files) {
  for (int i = 0; i < files; ++i) fs::rename(config + "/" + fileName(i), staging + "/" + fileName(i));
  watch::EventLoop loop;
  Dispatcher d{config, status, loop};
  std::unique_ptr<watch::LineSource> w = watch::WatchConfigStatus(config, status);
  loop.Add(*w, 0);
  d.Serve([&] { return d.scanDone; });
  Clock::time_point start = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < files; ++i) fs::rename(staging + "/" + fileName(i), config + "/" + fileName(i));
  });
  d.Serve([&] { return d.created == files; });
  double rate = files / seconds(start);
  writer.join();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::string root = o.dir + "/watch_bench-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string config = root + "/config", status = root + "/status", staging = root + "/staging";
  for (const std::string& d : {config, status, staging}) fs::create_directory(d);
  for (int i = 0; i < o.files; ++i) {
    if (!types::WriteFileAtomic(config + "/" + fileName(i), configJson(i), "watch_bench")) std::abort();
  }
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  types::log::SetOutputFd(devnull);

  std::vector<double> base, scan, live;
  for (int r = 0; r < o.runs; ++r) {
    base.push_back(readAndDecode(config, o.files));
    scan.push_back(initialScan(config, status, o.files));
    live.push_back(writtenWhileWatching(config, status, staging, o.files));
  }
  types::log::SetOutputFd(1);
  fs::remove_all(root);

  double b = median(base), a = median(scan), w = median(live);
  std::printf("watch_bench: %d EIDConfig files, median of %d runs, in %s\n", o.files, o.runs, o.dir.c_str());
  std::printf("  read+decode loop (bound)     %10.0f files/s\n", b);
  std::printf("  (a) initial scan             %10.0f lines/s  %.2f of bound\n", a, a / b);
  std::printf("  (b) written while watching   %10.0f lines/s  %.2f of bound\n", w, w / b);
  std::printf("@table\twatch, initial scan\t%.0f lines/s\tread+decode %.0f files/s\t%.2f\t(info)\n", a, b, a / b);
  std::printf("@table\twatch, written while watching\t%.0f lines/s\tread+decode %.0f files/s\t%.2f\t(info)\n", w, b,
              w / b);
  return 0;
}
