// Crash torture of the whole stack: appsteward, keymint and the reference sibling agents run in a
// private mount namespace under a seeded random workload of instances (created, given new
// versions, activated, deactivated, deleted; several sharing images), while appsteward and
// keymint are killed with SIGKILL at random moments and restarted. Then the system is left to
// settle and its files are checked against what was asked (tests/torture/invariants.cpp).
//
// With --power-cut, the whole stack is cut instead, as a power failure cuts a device: every agent
// stopped in the same instant, /var/tmp kept as it is then (every rename done, the data of every
// synced file; the working files that are synced only when finished lose an unsynced tail), /run
// emptied as a tmpfs is at boot, and the stack started again as a boot starts it. After some of
// the cuts the system settles and is checked at once; the others go straight on.
//
//   torture [--power-cut] [--kills N | --cuts N] [--seed S] [--logs DIR] [--settle SECONDS]
//
// Prints the seed, the kills or cuts survived and every violation; exits 0 when there is none.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "devkit/layout.h"
#include "tests/support/programs.h"
#include "tests/support/sandbox.h"
#include "tests/torture/model.h"
#include "tests/torture/timeline.h"
#include "types/recordfile.h"

namespace torture {
namespace {

using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::Program;
using testsupport::WaitFor;

struct Options {
  bool powerCut = false;
  int kills = 200;  // or cuts
  uint64_t seed = 0;
  std::string logs = TORTURE_LOG_DIR;
  int settleSeconds = 90;
};

bool parseOptions(int argc, char** argv, Options& o) {
  o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
           static_cast<uint64_t>(::getpid());
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--power-cut") {
      o.powerCut = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (arg == "--kills" || arg == "--cuts") {
      o.kills = std::atoi(value.c_str());
    } else if (arg == "--seed") {
      o.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--logs") {
      o.logs = value;
    } else if (arg == "--settle") {
      o.settleSeconds = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  return o.kills >= 0 && o.settleSeconds > 0;
}

// The six programs; appsteward and keymint are the ones killed.
class Stack {
 public:
  explicit Stack(std::string logs) : logs_(std::move(logs)) {}

  bool Start() {
    start("netweaver");
    if (!WaitFor([] { return Exists("/var/run/netweaver/DeviceNetworkStatus/global.json"); })) return false;
    for (const char* name : {"imgcheck", "fetcher", "vmrunner", "keymint", "appsteward"}) start(name);
    return WaitFor([] { return Exists("/var/tmp/appsteward/config"); });
  }

  void Kill(const std::string& name) {
    std::unique_ptr<Program>& p = programs_[name];
    ::kill(p->pid(), SIGKILL);
    p->Stop();  // reaps it
    p.reset();
  }
  void Restart(const std::string& name) { start(name); }

  // A power cut: SIGKILL to every agent before any of them is reaped, so none goes on after
  // another has stopped; then the domain processes they leave (which write nothing) go too.
  void CutAll() {
    for (auto& [name, p] : programs_) {
      if (p) ::kill(p->pid(), SIGKILL);
    }
    for (auto& [name, p] : programs_) p.reset();  // reaps it
    testsupport::KillChildren();
  }

  // Agents that ended without being killed.
  std::vector<std::string> Ended() {
    std::vector<std::string> ended;
    for (auto& [name, p] : programs_) {
      if (p && !p->running()) ended.push_back(name + " (log " + logOf(name, starts_[name]) + ")");
    }
    return ended;
  }

  void StopAll() {
    for (const char* name : {"appsteward", "keymint", "vmrunner", "fetcher", "imgcheck", "netweaver"}) {
      programs_[name].reset();
    }
  }

 private:
  static std::string pathOf(const std::string& name) {
    if (name == "appsteward") return APPSTEWARD_PATH;
    if (name == "keymint") return KEYMINT_PATH;
    return std::string(DEVKIT_BIN_DIR) + "/" + name;
  }
  std::string logOf(const std::string& name, int n) const {
    return logs_ + "/" + name + "." + std::to_string(n) + ".log";
  }
  void start(const std::string& name) {
    int n = ++starts_[name];
    programs_[name] = std::make_unique<Program>(
        pathOf(name), name == "vmrunner" ? testsupport::kPlaceholderDomains : std::vector<std::string>{},
        logOf(name, n));
  }

  std::string logs_;
  std::map<std::string, std::unique_ptr<Program>> programs_;
  std::map<std::string, int> starts_;
};

// The seeded workload: what it asks is mirrored in the model.
class Workload {
 public:
  Workload(Model& model, Timeline& timeline, uint64_t seed) : model_(model), timeline_(timeline), rng_(seed) {}

  void MakeImages(size_t count) {
    MakeDirs("/var/tmp/torture-images");
    for (size_t i = 0; i < count; ++i) {
      std::string content(1024 + 512 * i, static_cast<char>('a' + i));
      for (char& c : content) c = static_cast<char>(c ^ static_cast<char>(Pick(0, 15)));
      const std::string path = "/var/tmp/torture-images/image" + std::to_string(i) + ".img";
      testsupport::WriteFile(path, content);
      Image image{"file://" + path, testsupport::Sha256Hex(content), ""};
      image.safename = types::UrlToSafename(image.url, image.sha);
      model_.images.push_back(image);
    }
  }

  // One random step: a create while there are few instances, a delete while there are many,
  // otherwise a new version (which may flip Activate) or a delete.
  void Step() {
    const size_t n = model_.live.size();
    int roll = Pick(0, 99);
    if (n < 2 || (n < 8 && roll < 35)) {
      create();
    } else if (roll < 55 || n >= 8) {
      remove();
    } else {
      newVersion();
    }
  }

  void DeleteAll() {
    while (!model_.live.empty()) remove();
  }

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  void create() {
    Instance in;
    in.uuid = newUuid();
    in.activate = Pick(0, 2) != 0;
    in.overlays = Pick(0, 2);
    in.underlays = Pick(0, 1);
    // One or two distinct images out of the pool, so instances share them.
    size_t first = static_cast<size_t>(Pick(0, static_cast<int>(model_.images.size()) - 1));
    in.images.push_back(first);
    if (Pick(0, 2) == 0) in.images.push_back((first + 1) % model_.images.size());
    model_.live[in.uuid] = in;
    std::vector<std::string> safenames;
    for (size_t i : in.images) safenames.push_back(model_.images[i].safename);
    timeline_.AddInstance(in.uuid, safenames);
    write(in);
  }

  void newVersion() {
    Instance& in = any();
    in.version++;
    if (Pick(0, 1) == 0) in.activate = !in.activate;
    write(in);
  }

  void remove() {
    Instance& in = any();
    const std::string uuid = in.uuid;
    ::unlink(("/var/tmp/appsteward/config/" + uuid + ".json").c_str());
    model_.live.erase(uuid);
    model_.deleted.insert(uuid);
  }

  Instance& any() {
    auto it = model_.live.begin();
    std::advance(it, Pick(0, static_cast<int>(model_.live.size()) - 1));
    return it->second;
  }

  void write(const Instance& in) {
    // The configuration client's write: atomic, as a well-behaved client does.
    types::Status s = types::WriteFileAtomic("/var/tmp/appsteward/config/" + in.uuid + ".json",
                                             model_.ConfigOf(in).EncodeJson(), "torture");
    if (!s) std::printf("torture: config write failed: %s\n", s.error().text.c_str());
  }

  std::string newUuid() {
    static const char* hex = "0123456789abcdef";
    std::string u;
    for (int i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) u += '-';
      u += hex[Pick(0, 15)];
    }
    u[14] = '4';
    return u;
  }

  Model& model_;
  Timeline& timeline_;
  std::mt19937_64 rng_;
};

// Waits until the settled checks hold or the limit passes, and keeps what is still broken then.
// Gives false when something is: a fault that outlasted one limit outlasts the next, so the run
// reports it then instead of waiting the limit out again at every later settle.
bool settle(const Model& model, const Options& o, Stack& stack, std::vector<Violation>& violations) {
  std::vector<Violation> settled;
  WaitFor(
      [&] {
        settled = CheckSettled(model);
        return settled.empty();
      },
      std::chrono::seconds(o.settleSeconds));
  for (const std::string& ended : stack.Ended()) {
    settled.push_back({"no agent ends on its own", ended, "ended without being killed"});
  }
  violations.insert(violations.end(), settled.begin(), settled.end());
  return settled.empty();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// What a power cut leaves of the files that were still being written: records reach their
// place by a rename only once synced, but a working file (a temporary, a download in progress,
// an image being copied for its check) is synced only when finished, so any tail of it may be lost.
void loseUnsyncedData(Workload& workload) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/var/tmp", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path() == "/var/tmp/torture-images") {
      it.disable_recursion_pending();  // the server's images, not the device's
      continue;
    }
    // A file with another name (a checked image linked to its download) was synced under that one.
    if (!it->is_regular_file(ec) || it->hard_link_count(ec) != 1) continue;
    const bool working =
        it->path().filename().string().front() == '.' || it->path().parent_path() == devkit::kPartialDir;
    if (!working) continue;
    const auto size = static_cast<int>(std::min<uintmax_t>(it->file_size(ec), 1 << 30));
    fs::resize_file(it->path(), static_cast<uintmax_t>(workload.Pick(0, size)), ec);
  }
}

// /run (and /var/run, when it is a directory of its own) as a boot finds it: empty.
void emptyRunDirectories() {
  namespace fs = std::filesystem;
  for (const char* root : {"/run", "/var/run"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) fs::remove_all(e.path(), ec);
  }
}

// Waits up to `ms` for the next file written, renamed into or removed from `dir`: a kill right
// after it lands between that write and the ones that follow it.
void awaitWriteIn(const std::string& dir, int ms) {
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return;
  if (::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) >= 0) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    ::poll(&p, 1, ms);
  }
  ::close(fd);
}

// A random moment after the last step: soon, while the agents are still busy with it; a little
// later; or just after the next write into one of `writes`.
void awaitMoment(Workload& workload, const std::vector<std::string>& writes) {
  switch (workload.Pick(0, 2)) {
    case 0:
      sleepMs(workload.Pick(0, 15));
      break;
    case 1:
      sleepMs(workload.Pick(0, 150));
      break;
    default:
      awaitWriteIn(writes.size() == 1
                       ? writes[0]
                       : writes[static_cast<size_t>(workload.Pick(0, static_cast<int>(writes.size()) - 1))],
                   200);
  }
}

// Where a kill lands best: the directories each victim writes in.
const std::vector<std::string> kAppstewardWrites{"/var/tmp/fetcher/config",  "/var/tmp/imgcheck/config",
                                                 "/var/tmp/keymint/config",  "/var/tmp/netweaver/config",
                                                 "/var/tmp/vmrunner/config", "/var/run/appsteward/status"};
const std::string kKeymintWrites = "/var/run/keymint/status";
// Where a cut lands best: any agent's writes, the images' included.
const std::vector<std::string> kStackWrites{
    "/var/tmp/fetcher/config",  "/var/tmp/imgcheck/config",   "/var/tmp/keymint/config", "/var/tmp/netweaver/config",
    "/var/tmp/vmrunner/config", "/var/run/appsteward/status", "/var/run/keymint/status", "/var/run/fetcher/status",
    "/var/run/vmrunner/status", devkit::kFetchedDir,          devkit::kVerifiedDir};

// One power cut and the boot after it, at a random moment after a few workload steps. Gives
// false when the stack did not come up again.
bool cutAndBoot(int cut, Workload& workload, Stack& stack, Timeline& timeline, std::vector<Violation>& violations) {
  awaitMoment(workload, kStackWrites);
  timeline.Stop();
  for (Violation& v : timeline.Take()) {
    v.detail += " (before cut " + std::to_string(cut) + ")";
    violations.push_back(std::move(v));
  }
  stack.CutAll();
  loseUnsyncedData(workload);
  emptyRunDirectories();
  if (!stack.Start() || !WaitFor([] { return Exists("/var/run/vmrunner/status"); }) || !timeline.Start()) {
    violations.push_back({"the stack boots after a cut", "cut " + std::to_string(cut), "it did not come up"});
    return false;
  }
  return true;
}

int run(const Options& o) {
  std::printf("torture: seed %llu, %d %s, logs in %s\n", static_cast<unsigned long long>(o.seed), o.kills,
              o.powerCut ? "power cuts" : "kills", o.logs.c_str());
  std::fflush(stdout);
  MakeDirs(o.logs);
  Model model;
  Timeline timeline;
  Workload workload(model, timeline, o.seed);
  workload.MakeImages(8);
  Stack stack(o.logs);
  if (!stack.Start() || !WaitFor([] { return Exists("/var/run/vmrunner/status"); }) || !timeline.Start()) {
    std::printf("torture: the stack did not start; see %s\n", o.logs.c_str());
    return 1;
  }

  std::vector<Violation> violations;
  std::map<std::string, std::string> eids;
  int survived = 0;
  bool settledSoFar = true;
  for (int k = 0; k < o.kills; ++k) {
    for (int steps = workload.Pick(1, 4); steps > 0; --steps) {
      workload.Step();
      sleepMs(workload.Pick(0, 60));
      CheckContinuous(model, eids, violations);
    }
    if (o.powerCut) {
      if (!cutAndBoot(k + 1, workload, stack, timeline, violations)) break;
      // The identities lived in /run: a boot makes new ones.
      eids.clear();
      ++survived;
      // Some boots are left to settle and checked at once; after the others the configuration
      // client goes on while the agents still recover.
      if (workload.Pick(0, 2) == 0) {
        std::vector<Violation> found;
        const bool settled = settle(model, o, stack, found);
        for (Violation& v : found) {
          v.detail += " (after cut " + std::to_string(k + 1) + ")";
          violations.push_back(std::move(v));
        }
        if (!settled) {
          settledSoFar = false;
          break;
        }
      }
      if ((k + 1) % 20 == 0) {
        std::printf("torture: %d cuts, %zu instances live, %zu deleted\n", k + 1, model.live.size(),
                    model.deleted.size());
        std::fflush(stdout);
      }
      continue;
    }
    // The victims, at a random moment after the last step.
    int roll = workload.Pick(0, 9);
    std::vector<std::string> victims;
    if (roll < 5) victims = {"appsteward"};
    else if (roll < 8) victims = {"keymint"};
    else victims = {"appsteward", "keymint"};
    awaitMoment(workload, victims[0] == "keymint" ? std::vector<std::string>{kKeymintWrites} : kAppstewardWrites);
    for (const std::string& v : victims) stack.Kill(v);
    // Sometimes the configuration client goes on while they are down.
    for (int steps = workload.Pick(-1, 2); steps > 0; --steps) workload.Step();
    sleepMs(workload.Pick(0, 80));
    for (const std::string& v : victims) stack.Restart(v);
    for (const std::string& ended : stack.Ended()) {
      violations.push_back({"no agent ends on its own", ended, "ended without being killed"});
    }
    if (!stack.Ended().empty()) break;
    ++survived;
    if ((k + 1) % 20 == 0) {
      std::printf("torture: %d kills, %zu instances live, %zu deleted\n", k + 1, model.live.size(),
                  model.deleted.size());
      std::fflush(stdout);
    }
  }

  // Settle: the final checks must hold within the limit. Then every instance is deleted and
  // nothing at all may be left: a reference counted once too often shows up only there.
  // A run that has already failed to settle goes straight to its report.
  const size_t liveAtEnd = model.live.size(), deletedBefore = model.deleted.size();
  if (settledSoFar && settle(model, o, stack, violations)) {
    workload.DeleteAll();
    settle(model, o, stack, violations);
    for (Violation& v : CheckEmpty()) violations.push_back(std::move(v));
  }
  for (Violation& v : timeline.Take()) violations.push_back(std::move(v));
  stack.StopAll();

  const char* what = o.powerCut ? "cuts" : "kills";
  std::printf("torture: %s survived: %d of %d\n", what, survived, o.kills);
  std::printf("torture: instances at the end: %zu live (then deleted), %zu deleted before\n", liveAtEnd, deletedBefore);
  std::printf("torture: violations: %zu\n", violations.size());
  for (const Violation& v : violations) {
    std::printf("VIOLATION [%s] %s: %s\n", v.invariant.c_str(), v.subject.c_str(), v.detail.c_str());
  }
  std::printf("torture: seed %llu (replay with%s --seed %llu --%s %d)\n", static_cast<unsigned long long>(o.seed),
              o.powerCut ? " --power-cut" : "", static_cast<unsigned long long>(o.seed), what, o.kills);
  return violations.empty() && survived == o.kills ? 0 : 1;
}

}  // namespace
}  // namespace torture

int main(int argc, char** argv) {
  torture::Options options;
  if (!torture::parseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: torture [--power-cut] [--kills N | --cuts N] [--seed S] [--logs DIR] [--settle SECONDS]\n");
    return 2;
  }
  std::string why;
  if (!testsupport::EnterPrivateNamespace(&why)) {
    std::fprintf(stderr, "torture: cannot enter a private namespace: %s\n", why.c_str());
    return 1;
  }
  return torture::run(options);
}
