// End-to-end benchmark of keymint: EID allocations per second through its directories, next to
// the crypto bound measured in the same run (`openssl speed ecdsap256` sign rate / 3: one key
// generation and two signatures per EID) and a floor that makes the same OpenSSL calls with the
// least I/O an EID needs (so keymint's own overhead shows apart from OpenSSL's), plus keymint's
// crypto steps alone, its peak RSS and its start-up time to the first status. Runs in a private mount namespace of its
// own.
//
//   keymint_e2e_bench [--keymint PATH] [--count N] [--rounds N] [--cpu N] [--cpus N] [--unpinned]
//                     [--blocking-watch]
//
// The driver learns of published statuses by reading an inotify descriptor every millisecond
// rather than sleeping on it: a sleeping reader is woken by every rename, and that cross-CPU
// wake-up is charged to keymint, the renaming side (tens of microseconds per status on a virtual
// machine), which the I/O floor's plain loop does not pay. --blocking-watch sleeps on the
// descriptor instead, as a sibling agent that waits for each status would.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/random.h>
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
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "bench/keymint_steps.h"
#include "keymint/certificate.h"
#include "keymint/eckey.h"
#include "keymint/eidcrypto.h"
#include "keymint/pem.h"
#include "tests/support/sandbox.h"
#include "types/eidtypes.h"
#include "types/recordfile.h"
#include "types/testing/loghooks.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kConfigDir[] = "/var/tmp/keymint/config";
constexpr char kStatusDir[] = "/var/run/keymint/status";
constexpr char kLogPath[] = "/run/keymint-bench.log";
constexpr int kSpeedSeconds = 2;  // each round's `openssl speed` run
constexpr char kUuid[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

struct Options {
  std::string keymint = KEYMINT_BINARY;
  int count = 2000;
  int rounds = 5;
  int cpu = -1;                // the CPU keymint and openssl run on; default: the least busy one
  int cpus = 1;                // keymint's CPUs: `cpu` and the next least busy ones
  bool pinned = true;          // --unpinned: keymint may use every CPU (openssl stays on one)
  bool blockingWatch = false;  // the driver sleeps on its inotify descriptor
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

cpu_set_t allowedCpus;  // the driver's own CPUs, as it was started
cpu_set_t keymintCpus;  // keymint's CPUs when pinned

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Busy jiffies and total jiffies of each CPU, from /proc/stat.
std::vector<std::pair<long long, long long>> cpuTimes() {
  std::vector<std::pair<long long, long long>> out;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream in(line.substr(3));
    size_t cpu;
    in >> cpu;
    long long v, total = 0, idle = 0;
    for (int field = 0; in >> v; ++field) {
      total += v;
      if (field == 3 || field == 4) idle += v;  // idle, iowait
    }
    if (out.size() <= cpu) out.resize(cpu + 1);
    out[cpu] = {total - idle, total};
  }
  return out;
}

// The CPU for the measured programs (the least busy one over a second, on a shared machine),
// and the next least busy for this driver when there is one.
void chooseCpus(Options& o, int& driverCpu) {
  sched_getaffinity(0, sizeof allowedCpus, &allowedCpus);
  std::vector<int> allowed;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowedCpus)) allowed.push_back(i);
  }
  auto before = cpuTimes();
  sleep(1);
  auto after = cpuTimes();
  auto busy = [&](int cpu) {
    if (static_cast<size_t>(cpu) >= before.size() || static_cast<size_t>(cpu) >= after.size()) return 1.0;
    double total = static_cast<double>(after[cpu].second - before[cpu].second);
    return total > 0 ? (after[cpu].first - before[cpu].first) / total : 1.0;
  };
  std::stable_sort(allowed.begin(), allowed.end(), [&](int a, int b) { return busy(a) < busy(b); });
  if (o.cpu < 0) o.cpu = allowed.front();
  CPU_ZERO(&keymintCpus);
  CPU_SET(o.cpu, &keymintCpus);
  for (int c : allowed) {
    if (CPU_COUNT(&keymintCpus) >= o.cpus) break;
    CPU_SET(c, &keymintCpus);
  }
  driverCpu = o.cpu;
  for (int c : allowed) {
    if (!CPU_ISSET(c, &keymintCpus)) {
      driverCpu = c;
      break;
    }
  }
}

std::string cpuList(const cpu_set_t& set) {
  std::string out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (!CPU_ISSET(i, &set)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(i);
  }
  return out;
}

// ---- The crypto bound ---------------------------------------------------------------------------

std::optional<double> opensslSignRate(int cpu, int seconds) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    pinTo(cpu);
    dup2(pipeFds[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(pipeFds[0]);
    const std::string time = std::to_string(seconds);
    execlp("openssl", "openssl", "speed", "-seconds", time.c_str(), "ecdsap256", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  waitpid(pid, nullptr, 0);
  // "256 bits ecdsa (nistp256)   0.0000s   0.0001s  51278.9  16432.7": sign/s is the third value.
  size_t at = out.find("ecdsa (nistp256)");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream line(out.substr(at + std::strlen("ecdsa (nistp256)")));
  std::string signTime, verifyTime;
  double signRate = 0;
  if (!(line >> signTime >> verifyTime >> signRate)) return std::nullopt;
  return signRate;
}

// keymint's crypto steps of one allocation, without files, JSON or the watcher (output discarded).
double cryptoOnlyRate(int cpu, int count) {
  pinTo(cpu);
  int devnull = open("/dev/null", O_WRONLY);
  types::log::SetOutputFd(devnull);
  const std::vector<uint8_t> prefix = {0xfd};
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::string sig = bench::RunAllocationCryptoSteps(static_cast<uint32_t>(i), prefix, i % 2 == 0);
    if (sig.empty()) std::abort();
  }
  double rate = count / seconds(Clock::now() - t0);
  types::log::SetOutputFd(1);
  close(devnull);
  return rate;
}

// ---- The crypto and I/O floor ----------------------------------------------------------------

// The bytes keymint logged in its last run.
size_t logBytes() {
  struct stat st;
  return ::stat(kLogPath, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The OpenSSL calls of one allocation, done plainly: the key pair and its encoded public point,
// SHA-256 of the EID input, the certificate body and the signed text, two ECDSA signatures on
// those digests, and the private scalar of every other EID (those that export their key).
void floorCrypto(EVP_PKEY_CTX* keygen, EVP_MD_CTX* hash, const EVP_MD* sha256, int i) {
  static const std::vector<unsigned char> body(300, 0x5a);  // the size of a certificate body
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(keygen, &raw) != 1) std::abort();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  unsigned char point[65];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &n) != 1) {
    std::abort();
  }
  auto digest = [&](const unsigned char* data, size_t size, unsigned char* out) {
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(hash, sha256, nullptr) != 1 || EVP_DigestUpdate(hash, data, size) != 1 ||
        EVP_DigestFinal_ex(hash, out, &len) != 1) {
      std::abort();
    }
  };
  unsigned char sum[32];
  digest(point, sizeof point, sum);
  EVP_PKEY_CTX* signer = EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr);
  if (signer == nullptr || EVP_PKEY_sign_init(signer) != 1) std::abort();
  for (const auto& [data, size] :
       {std::pair{body.data(), body.size()}, std::pair<const unsigned char*, size_t>{sum, sizeof sum}}) {
    unsigned char signature[80];
    size_t length = sizeof signature;
    digest(data, size, sum);
    if (EVP_PKEY_sign(signer, signature, &length, sum, sizeof sum) != 1) std::abort();
  }
  EVP_PKEY_CTX_free(signer);
  if (i % 2 == 0) {
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) std::abort();
    BN_clear_free(d);
  }
}

// EIDs per second of a plain loop that does per EID what keymint cannot avoid: the crypto calls
// above, and the least I/O: the config read (open, fstat, read, close), the status of
// `statusBytes` replaced atomically (temporary, data sync, rename) and the EID's share of the
// log, `logBytesPerEid`, in one write. Runs in a child on `cpu`, so that OpenSSL keeps its own
// random generator there (keymint's steps, run in this process, replaced it).
struct FloorRun {
  double rate = 0;       // EIDs per second
  double cpuPerEid = 0;  // seconds of CPU, user and system
};

double cpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// `agentCalls`: also the calls keymint makes per EID by its design, which the plain floor leaves
// out: a look at its event loop (epoll_wait without waiting), the look for an existing status
// (an open that finds none), the EID's kernel random bytes in one getrandom, and its log bytes
// in two writes (the lines that led to the status before its rename, the closing one after).
FloorRun cryptoAndIoFloor(int cpu, const std::vector<std::string>& jsons, size_t count, size_t logBytesPerEid,
                          size_t statusBytes, bool agentCalls = false) {
  int result[2];
  if (pipe(result) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    pinTo(cpu);
    fs::remove_all("/var/tmp/floor");
    fs::remove_all("/var/run/floor");
    for (const char* d : {"/var/tmp/floor", "/var/tmp/floor/config", "/var/run/floor", "/var/run/floor/status"}) {
      mkdir(d, 0700);
    }
    std::vector<std::string> configs, statuses, temporaries;
    for (size_t i = 0; i < count; ++i) {
      configs.push_back("/var/tmp/floor/config/" + std::to_string(i) + ".json");
      statuses.push_back("/var/run/floor/status/" + std::to_string(i) + ".json");
      temporaries.push_back("/var/run/floor/.tmp-" + std::to_string(i));
      if (!types::WriteFileAtomic(configs.back(), jsons[i % jsons.size()], "floor").ok()) _exit(1);
    }
    EVP_PKEY_CTX* keygen = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    char curve[] = "prime256v1";
    char form[] = "uncompressed";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
                                 OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form, 0),
                                 OSSL_PARAM_END};
    if (keygen == nullptr || EVP_PKEY_keygen_init(keygen) != 1 || EVP_PKEY_CTX_set_params(keygen, params) != 1) {
      _exit(1);
    }
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    int log = open("/run/floor.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int loop = epoll_create1(EPOLL_CLOEXEC);
    constexpr size_t kClosingLineBytes = 60;  // "<time> handleCreate done for <name>\n"
    const size_t firstLogBytes =
        agentCalls && logBytesPerEid > kClosingLineBytes ? logBytesPerEid - kClosingLineBytes : logBytesPerEid;
    unsigned char randomBytes[192];
    const std::string text(std::max<size_t>(logBytesPerEid, 1), 'x'), status(statusBytes, ' ');
    std::string config(64 * 1024, '\0');
    auto t0 = Clock::now();
    const double cpu0 = cpuSeconds();
    for (size_t i = 0; i < count; ++i) {
      if (agentCalls) {
        struct epoll_event none[1];
        epoll_wait(loop, none, 1, 0);
      }
      int fd = open(configs[i].c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || fstat(fd, &st) != 0 || read(fd, config.data(), config.size()) != st.st_size) _exit(1);
      close(fd);
      if (agentCalls && (open(statuses[i].c_str(), O_RDONLY | O_CLOEXEC) >= 0 ||
                         getrandom(randomBytes, sizeof randomBytes, 0) != sizeof randomBytes)) {
        _exit(1);
      }
      floorCrypto(keygen, hash, sha256, static_cast<int>(i));
      if (write(log, text.data(), firstLogBytes) != static_cast<ssize_t>(firstLogBytes)) _exit(1);
      fd = open(temporaries[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, status.data(), status.size()) != static_cast<ssize_t>(status.size()) ||
          fdatasync(fd) != 0 || close(fd) != 0 || rename(temporaries[i].c_str(), statuses[i].c_str()) != 0) {
        _exit(1);
      }
      const size_t rest = logBytesPerEid - firstLogBytes;
      if (rest > 0 && write(log, text.data(), rest) != static_cast<ssize_t>(rest)) _exit(1);
    }
    const FloorRun run{static_cast<double>(count) / seconds(Clock::now() - t0),
                       (cpuSeconds() - cpu0) / static_cast<double>(count)};
    _exit(write(result[1], &run, sizeof run) == sizeof run ? 0 : 1);
  }
  close(result[1]);
  FloorRun run;
  if (read(result[0], &run, sizeof run) != sizeof run) run = {};
  close(result[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? run : FloorRun{};
}

// ---- Driving keymint --------------------------------------------------------------------------

void freshDirectories() {
  fs::remove_all("/var/tmp/keymint");
  fs::remove_all("/var/run/keymint");
  for (const char* d : {"/var/tmp/keymint", kConfigDir, "/var/run/keymint", kStatusDir}) mkdir(d, 0700);
}

std::string configName(int iid) { return std::string(kUuid) + ":" + std::to_string(iid) + ".json"; }

std::string configJson(int iid) {
  types::EIDConfig c;
  c.UUIDandVersion.UUID = *types::ParseUuid(kUuid);
  c.UUIDandVersion.Version = "1";
  c.DisplayName = "bench-" + std::to_string(iid);
  c.IID = static_cast<uint32_t>(iid);
  c.Allocate = true;
  c.ExportPrivate = iid % 2 == 0;
  return c.EncodeJson();
}

// Writes a config as the client does: a temporary beside the directory, renamed into it.
void writeConfig(int iid, const std::string& json) {
  std::string tmp = "/var/tmp/keymint/.bench-" + std::to_string(iid);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, json.data(), json.size()) != static_cast<ssize_t>(json.size())) std::abort();
  close(fd);
  if (rename(tmp.c_str(), (std::string(kConfigDir) + "/" + configName(iid)).c_str()) != 0) std::abort();
}

pid_t startKeymint(const Options& o) {
  pid_t pid = fork();
  if (pid == 0) {
    if (o.pinned) {
      sched_setaffinity(0, sizeof keymintCpus, &keymintCpus);
    } else {
      sched_setaffinity(0, sizeof allowedCpus, &allowedCpus);
    }
    int fd = open(kLogPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(o.keymint.c_str(), o.keymint.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

struct Usage {
  long rssKiB = 0;    // peak resident set
  double cpu = 0;     // user + system seconds
  double system = 0;  // system seconds
};

double secondsOf(const struct timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

// Stops keymint; gives what it used.
Usage stopKeymint(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  return {usage.ru_maxrss, secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime), secondsOf(usage.ru_stime)};
}

// Watches the status directory for published statuses (each is renamed into place).
class StatusWatch {
 public:
  explicit StatusWatch(bool blocking) : blocking_(blocking), fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    inotify_add_watch(fd_, kStatusDir, IN_MOVED_TO | IN_CREATE);
  }
  ~StatusWatch() { close(fd_); }
  // Waits until `want` distinct .json names have appeared; false when keymint died first.
  bool WaitFor(size_t want, pid_t pid) {
    return waitUntil([&] { return names_.size() >= want; }, pid);
  }
  // Waits until `name` has appeared; false when keymint died first.
  bool WaitForName(const std::string& name, pid_t pid) {
    return waitUntil([&] { return seen_.count(name) != 0; }, pid);
  }

 private:
  template <class Done>
  bool waitUntil(Done done, pid_t pid) {
    alignas(inotify_event) char buf[64 * 1024];
    auto lastCheck = Clock::now();
    while (!done()) {
      if (blocking_) {
        struct timeval tv = {1, 0};
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd_, &rd);
        if (select(fd_ + 1, &rd, nullptr, nullptr, &tv) == 0) {
          if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
          continue;
        }
      }
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && !blocking_) {
        if (Clock::now() - lastCheck > std::chrono::seconds(1)) {
          if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
          lastCheck = Clock::now();
        }
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
        continue;
      }
      for (char* p = buf; n > 0 && p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0) {
          std::string name = e->name;
          if (name.ends_with(".json")) names_.insert(name);
          seen_.insert(std::move(name));
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
    return true;
  }

  bool blocking_;
  int fd_;
  std::set<std::string> names_;  // .json files published
  std::set<std::string> seen_;   // every name created or renamed in
};

size_t statusCount() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(kStatusDir)) n += e.path().extension() == ".json";
  return n;
}

struct Round {
  double rate = 0;
  Usage usage;
};

// (a) every config present at start: keymint replays them.
std::optional<Round> replayRound(const Options& o, const std::vector<std::string>& jsons) {
  freshDirectories();
  for (int i = 0; i < o.count; ++i) writeConfig(i + 1, jsons[i]);
  StatusWatch watch(o.blockingWatch);
  auto t0 = Clock::now();
  pid_t pid = startKeymint(o);
  bool done = watch.WaitFor(o.count, pid);
  double elapsed = seconds(Clock::now() - t0);
  Usage usage = stopKeymint(pid);
  if (!done || statusCount() != static_cast<size_t>(o.count)) return std::nullopt;
  return Round{o.count / elapsed, usage};
}

// (b) configs written while keymint runs, as fast as the client can write them.
std::optional<Round> liveRound(const Options& o, const std::vector<std::string>& jsons) {
  freshDirectories();
  pid_t pid = startKeymint(o);
  // Ready once it answers a restart marker: the watcher runs and the main loop serves.
  {
    StatusWatch ready(o.blockingWatch);
    close(open((std::string(kConfigDir) + "/restart").c_str(), O_WRONLY | O_CREAT, 0600));
    if (!ready.WaitForName("restarted", pid)) {
      stopKeymint(pid);
      return std::nullopt;
    }
  }
  StatusWatch watch(o.blockingWatch);
  auto t0 = Clock::now();
  for (int i = 0; i < o.count; ++i) writeConfig(i + 1, jsons[i]);
  bool done = watch.WaitFor(o.count, pid);
  double elapsed = seconds(Clock::now() - t0);
  Usage usage = stopKeymint(pid);
  if (!done || statusCount() != static_cast<size_t>(o.count)) return std::nullopt;
  return Round{o.count / elapsed, usage};
}

// Start-up: from the spawn to the first status, with one config waiting; also keymint's peak RSS
// when it has done next to nothing (its idle figure).
std::optional<std::pair<double, long>> startupRound(const Options& o, const std::string& json) {
  freshDirectories();
  writeConfig(1, json);
  StatusWatch watch(o.blockingWatch);
  auto t0 = Clock::now();
  pid_t pid = startKeymint(o);
  bool done = watch.WaitFor(1, pid);
  double elapsed = seconds(Clock::now() - t0);
  Usage usage = stopKeymint(pid);
  if (!done) return std::nullopt;
  return std::make_pair(elapsed, usage.rssKiB);
}

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--unpinned") {
      o.pinned = false;
      continue;
    }
    if (a == "--blocking-watch") {
      o.blockingWatch = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    if (a == "--keymint") {
      o.keymint = argv[++i];
    } else if (a == "--count") {
      o.count = std::atoi(argv[++i]);
    } else if (a == "--rounds") {
      o.rounds = std::atoi(argv[++i]);
    } else if (a == "--cpu") {
      o.cpu = std::atoi(argv[++i]);
    } else if (a == "--cpus") {
      o.cpus = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return o.count > 0 && o.rounds > 0 && o.cpus > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--keymint PATH] [--count N] [--rounds N] [--cpu N] [--cpus N] [--unpinned] "
                 "[--blocking-watch]\n",
                 argv[0]);
    return 2;
  }
  std::string why;
  if (!testsupport::EnterPrivateNamespace(&why)) {
    std::fprintf(stderr, "cannot enter a private mount namespace: %s\n", why.c_str());
    return 1;
  }
  int driverCpu = 0;
  chooseCpus(o, driverCpu);
  std::printf(
      "keymint %s, %d EIDs per round, %d rounds; openssl on CPU %d, keymint on %s, driver on CPU %d, "
      "driver %s\n",
      o.keymint.c_str(), o.count, o.rounds, o.cpu, o.pinned ? ("CPUs " + cpuList(keymintCpus)).c_str() : "every CPU",
      driverCpu, o.blockingWatch ? "sleeps on inotify" : "polls inotify every ms");

  // Each round measures the bound and the floor beside keymint's two runs, so that each ratio
  // compares figures taken within seconds of each other on this shared machine; the medians of
  // the rounds are reported.
  std::vector<std::string> jsons;
  for (int i = 0; i < o.count; ++i) jsons.push_back(configJson(i + 1));

  std::vector<double> bounds, replay, live, floors, startup, cpuPerEid, systemPerEid, liveCpuPerEid;
  std::vector<double> replayOfBound, liveOfBound, replayOfFloor, liveOfFloor, floorCpuPerEid, cpuOfFloor;
  std::vector<double> agentFloors, replayOfAgentFloor, liveOfAgentFloor;
  long peakRss = 0, idleRss = 0;
  size_t logPerEid = 0, statusBytes = 0;
  for (int r = 0; r < o.rounds; ++r) {
    std::optional<double> signRate = opensslSignRate(o.cpu, kSpeedSeconds);
    if (!signRate) {
      std::fprintf(stderr, "could not run or read `openssl speed -seconds %d ecdsap256`\n", kSpeedSeconds);
      return 1;
    }
    std::optional<Round> a = replayRound(o, jsons);
    std::optional<Round> b = liveRound(o, jsons);
    if (!a || !b) {
      std::fprintf(stderr, "round %d: keymint did not publish every status; see %s\n", r, kLogPath);
      return 1;
    }
    // The floor writes the live run's log bytes per EID and the size of one of its statuses.
    logPerEid = logBytes() / static_cast<size_t>(o.count);
    for (const auto& e : fs::directory_iterator(kStatusDir)) {
      if (e.path().extension() == ".json") {
        statusBytes = fs::file_size(e.path());
        break;
      }
    }
    const FloorRun floorRun = cryptoAndIoFloor(o.cpu, jsons, static_cast<size_t>(o.count), logPerEid, statusBytes);
    const FloorRun agentFloorRun =
        cryptoAndIoFloor(o.cpu, jsons, static_cast<size_t>(o.count), logPerEid, statusBytes, true);
    const double floorRate = floorRun.rate;
    if (floorRate <= 0 || agentFloorRun.rate <= 0) {
      std::fprintf(stderr, "round %d: the crypto and I/O floor failed\n", r);
      return 1;
    }
    const double bound = *signRate / 3;
    bounds.push_back(bound);
    replay.push_back(a->rate);
    live.push_back(b->rate);
    floors.push_back(floorRate);
    replayOfBound.push_back(a->rate / bound);
    liveOfBound.push_back(b->rate / bound);
    replayOfFloor.push_back(a->rate / floorRate);
    liveOfFloor.push_back(b->rate / floorRate);
    agentFloors.push_back(agentFloorRun.rate);
    replayOfAgentFloor.push_back(a->rate / agentFloorRun.rate);
    liveOfAgentFloor.push_back(b->rate / agentFloorRun.rate);
    peakRss = std::max({peakRss, a->usage.rssKiB, b->usage.rssKiB});
    cpuPerEid.push_back(a->usage.cpu / o.count);
    floorCpuPerEid.push_back(floorRun.cpuPerEid);
    cpuOfFloor.push_back(a->usage.cpu / o.count / floorRun.cpuPerEid);
    systemPerEid.push_back(a->usage.system / o.count);
    liveCpuPerEid.push_back(b->usage.cpu / o.count);
  }
  const double bound = median(bounds), floorRate = median(floors);
  std::printf("crypto bound: openssl speed ecdsap256 sign / 3 = %.0f EIDs/s (median of %d)\n", bound, o.rounds);

  double crypto = cryptoOnlyRate(o.cpu, o.count);
  pinTo(driverCpu);
  std::printf("keymint crypto steps only:  %7.0f EIDs/s  = %5.1f%% of the bound\n", crypto, 100 * crypto / bound);
  for (int r = 0; r < 21; ++r) {
    auto s = startupRound(o, jsons[0]);
    if (!s) {
      std::fprintf(stderr, "start-up round %d: no status; see %s\n", r, kLogPath);
      return 1;
    }
    startup.push_back(s->first);
    idleRss = std::max(idleRss, s->second);
  }

  double a = median(replay), b = median(live);
  std::printf("end to end, replay at start: %7.0f EIDs/s  = %5.1f%% of the bound (median of %d)\n", a,
              100 * median(replayOfBound), o.rounds);
  std::printf("end to end, written live:    %7.0f EIDs/s  = %5.1f%% of the bound (median of %d)\n", b,
              100 * median(liveOfBound), o.rounds);
  std::printf(
      "keymint CPU per EID (replay):  %5.0f us, of which system %3.0f us; written live %5.0f us; the floor's %5.0f us "
      "(medians of %d)\n",
      1e6 * median(cpuPerEid), 1e6 * median(systemPerEid), 1e6 * median(liveCpuPerEid), 1e6 * median(floorCpuPerEid),
      o.rounds);
  std::printf(
      "crypto + I/O floor (the same OpenSSL calls, config read, one atomic status write of %zu bytes, %zu log "
      "bytes in one write): %7.0f EIDs/s; keymint %5.1f%% / %5.1f%% of it (replay / live, medians of %d)\n",
      statusBytes, logPerEid, floorRate, 100 * median(replayOfFloor), 100 * median(liveOfFloor), o.rounds);
  std::printf("peak RSS of keymint:         %7.1f MiB\n", peakRss / 1024.0);
  std::printf("peak RSS of keymint, idle:   %7.1f MiB (one EID, then stopped)\n", idleRss / 1024.0);
  std::printf("start-up to first status:    %7.2f ms (median of 21)\n", 1000 * median(startup));

  // Rows of the summary table that scripts/bench prints at the end.
  // The workload names keymint's CPUs, so that runs on 1 and 2 CPUs stand apart in the table.
  const std::string cpus = o.pinned ? " (" + std::to_string(o.cpus) + " CPU)" : " (unpinned)";
  auto row = [&cpus](const char* workload, const std::string& figure, const std::string& floor, double ratio,
                     const char* target) {
    std::printf("@table\t%s%s\t%s\t%s\t%.2f\t%s\n", workload, cpus.c_str(), figure.c_str(), floor.c_str(), ratio,
                target);
  };
  auto fmt = [](const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return std::string(buf);
  };
  const std::string boundText = fmt("crypto bound %.0f EIDs/s", bound);
  row("keymint crypto steps only", fmt("%.0f EIDs/s", crypto), boundText, crypto / bound, ">= 0.60 (info)");
  row("keymint 2000 EIDs, replay", fmt("%.0f EIDs/s", a), boundText, median(replayOfBound), ">= 0.5");
  row("keymint 2000 EIDs, live", fmt("%.0f EIDs/s", b), boundText, median(liveOfBound), ">= 0.5");
  std::printf(
      "the same with keymint's own calls per EID (loop look, status look, getrandom, 2 log writes): %7.0f EIDs/s; "
      "keymint %5.1f%% / %5.1f%% of it\n",
      median(agentFloors), 100 * median(replayOfAgentFloor), 100 * median(liveOfAgentFloor));
  const std::string floorText = fmt("crypto + I/O floor %.0f EIDs/s", floorRate);
  row("keymint 2000 EIDs, replay vs crypto + I/O", fmt("%.0f EIDs/s", a), floorText, median(replayOfFloor), ">= 0.85");
  row("keymint 2000 EIDs, live vs crypto + I/O", fmt("%.0f EIDs/s", b), floorText, median(liveOfFloor), ">= 0.85");
  const std::string agentFloorText = fmt("the same + keymint's own calls %.0f EIDs/s", median(agentFloors));
  row("keymint 2000 EIDs, replay vs crypto + I/O + own calls", fmt("%.0f EIDs/s", a), agentFloorText,
      median(replayOfAgentFloor), "(info)");
  row("keymint 2000 EIDs, live vs crypto + I/O + own calls", fmt("%.0f EIDs/s", b), agentFloorText,
      median(liveOfAgentFloor), "(info)");
  row("keymint CPU per EID, replay vs crypto + I/O", fmt("%.0f us", 1e6 * median(cpuPerEid)),
      fmt("crypto + I/O floor %.0f us", 1e6 * median(floorCpuPerEid)), median(cpuOfFloor), "(info; <= 1.18)");
  row("keymint peak RSS, idle", fmt("%.1f MiB", idleRss / 1024.0), "8 MiB", idleRss / 1024.0 / 8, "<= 1");
  row("keymint peak RSS, under load", fmt("%.1f MiB", peakRss / 1024.0), "8 MiB", peakRss / 1024.0 / 8, "<= 1");
  return 0;
}
