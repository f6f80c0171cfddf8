// fetcher: downloads the image that each FetcherConfig names into the downloads directory, as
// fetched/<Safename>, and reports its progress in a FetcherStatus of the same name. A download
// that fails for a reason that may pass (the network, an overloaded server, a full disk) is
// tried again after a back-off for as long as its config exists, continuing its partial file
// where the server allows. Downloads run on worker threads; each reports its end to the main
// loop by writing its job number to a pipe that the loop waits on, and only the main thread
// names, moves and removes files. One timer serves the back-offs and the progress reports.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "devkit/agentcommon.h"
#include "devkit/agentloop.h"
#include "devkit/download.h"
#include "devkit/fetchpolicy.h"
#include "devkit/layout.h"
#include "types/dirs.h"
#include "types/imagetypes.h"
#include "types/log.h"
#include "types/recordfile.h"

namespace {

using Clock = std::chrono::steady_clock;
using types::FetcherConfig;
using types::FetcherStatus;
using types::log::Logf;
using types::log::Warnf;

// The setting that bounds one whole attempt, in seconds, and its allowed range.
constexpr char kTransferTimeoutSetting[] = "FETCHER_TRANSFER_TIMEOUT_SECONDS";
constexpr long kMaxTransferTimeoutSeconds = 7 * 24 * 3600;

long transferTimeoutSeconds() {
  const char* text = std::getenv(kTransferTimeoutSetting);
  if (text == nullptr || *text == '\0') return devkit::kDefaultTransferTimeoutSeconds;
  char* end = nullptr;
  errno = 0;
  long seconds = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || seconds < 1 || seconds > kMaxTransferTimeoutSeconds) {
    types::log::Fatalf("{} \"{}\" is not a number of seconds from 1 to {}", kTransferTimeoutSetting, text,
                       kMaxTransferTimeoutSeconds);
  }
  return seconds;
}

// One attempt, run by one worker thread.
struct Job {
  uint64_t id = 0;
  std::string key;
  std::string partialPath;
  std::atomic<bool> cancel{false};
  devkit::DownloadProgress progress;
  // Written by the worker before it reports; read by the main thread after the report.
  devkit::DownloadOutcome outcome;
  std::thread thread;
};

// What the fetcher holds for one config.
struct Image {
  FetcherConfig config;
  types::SwState state = types::SwStateInitial;
  uint64_t job = 0;         // the running attempt, 0 when none
  std::string partialPath;  // bytes of earlier attempts, which the next one continues
  uint64_t partialSize = 0;
  std::string validator;
  uint64_t size = 0;      // bytes so far, or of the finished image
  uint64_t expected = 0;  // the whole size once the server said it
  types::Time begun;      // when the bytes so far began to arrive
  types::Time modTime;    // of the finished image
  int64_t retryCount = 0;
  std::string lastErr;
  types::Time lastErrTime;
  std::optional<Clock::time_point> retryAt;
  devkit::PublishedProgress published;
};

// The download parameters; a config that changes any of them asks for a new download.
bool sameRequest(const FetcherConfig& a, const FetcherConfig& b) {
  return a.DownloadURL == b.DownloadURL && a.IfName == b.IfName && a.TransportMethod == b.TransportMethod &&
         a.Dpath == b.Dpath && a.ApiKey == b.ApiKey && a.Password == b.Password && a.MaxSize == b.MaxSize &&
         a.ImageSha256 == b.ImageSha256 && a.DownloadObjDir == b.DownloadObjDir;
}

// Why the config cannot be served, or empty.
std::string configProblem(const FetcherConfig& c) {
  if (!types::IsSinglePathElement(c.Safename)) return "Safename \"" + c.Safename + "\" is not a single file name";
  if (c.DownloadURL.empty()) return "no DownloadURL given";
  std::string dir = c.DownloadObjDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!dir.empty() && dir != devkit::kDownloadsDir) {
    return "DownloadObjDir \"" + c.DownloadObjDir + "\" is not the downloads directory " +
           std::string(devkit::kDownloadsDir);
  }
  return "";
}

void removeFile(const std::string& path) {
  if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Logf("{}", types::SysErrorText("remove", path, errno));
  }
}

class Fetcher {
 public:
  explicit Fetcher(devkit::AgentLoop& loop) : paths_(loop.paths()), transferTimeout_(transferTimeoutSeconds()) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0 || ::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
      types::log::Fatalf("{}: pipe", std::strerror(errno));
    }
    finishedRead_ = ends[0];
    finishedWrite_ = ends[1];
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_ < 0) types::log::Fatalf("{}: timerfd_create", std::strerror(errno));
    loop.AddDescriptor(finishedRead_, [this] { handleFinishedJobs(); });
    loop.AddDescriptor(timer_, [this] { handleTimer(); });
  }

  void HandleCreate(const std::string& /*statusPath*/, FetcherConfig& config) {
    Logf("handleCreate for {}", config.Safename);
    serve(config, nullptr);
  }

  void HandleModify(const std::string& /*statusPath*/, FetcherConfig& config, FetcherStatus& status) {
    Logf("handleModify for {}", config.Safename);
    serve(config, &status);
  }

  void HandleDelete(const std::string& statusPath, FetcherStatus& status) {
    const std::string& key = status.Safename;
    Logf("handleDelete for {}", key);
    forget(key);
    if (types::IsSinglePathElement(key)) removeFile(devkit::FetchedPath(key));
    devkit::RemoveStatusFile(statusPath);
    armTimer();
    Logf("handleDelete done for {}", key);
  }

  // Once every config on disk has been served: the finished downloads that no config asks for
  // are removed. Their configs may have gone while the fetcher was not running (appsteward
  // releases what no instance needs right after its own start), and the statuses that would have
  // named them are gone with /run after a reboot.
  void RemoveUnclaimedDownloads() {
    DIR* d = ::opendir(devkit::kFetchedDir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || images_.count(name) != 0) continue;
      struct stat st;
      if (::stat((paths_.configDir + "/" + name + ".json").c_str(), &st) == 0) continue;  // not served yet
      Logf("Removing download {}: no config asks for it", name);
      removeFile(devkit::FetchedPath(name));
    }
    ::closedir(d);
  }

 private:
  std::string statusPath(const std::string& key) const { return paths_.statusDir + "/" + key + ".json"; }

  // Starts, continues or keeps the download for a new or changed config.
  void serve(const FetcherConfig& config, const FetcherStatus* old) {
    const std::string& key = config.Safename;
    std::string problem = configProblem(config);
    if (!problem.empty()) {
      forget(key);
      Image refused;
      refused.config = config;
      fail(refused, problem);
      publish(refused);
      armTimer();
      return;
    }
    auto held = images_.find(key);
    if (held != images_.end() && sameRequest(held->second.config, config)) {
      held->second.config = config;  // only the reference count changed
      publish(held->second);
      return;
    }
    forget(key);
    Image& image = images_[key];
    image.config = config;
    if (old != nullptr && statusMatches(*old, config)) {
      // What an earlier run published: its finished image is kept, its count of retries goes on.
      if (old->State == types::SwStateDownloaded && downloadIntact(key, old->Size)) {
        image.state = types::SwStateDownloaded;
        image.size = old->Size;
        image.expected = old->Size;
        image.modTime = old->ModTime;
        image.retryCount = old->RetryCount;
        image.lastErr = old->LastErr;
        image.lastErrTime = old->LastErrTime;
        publish(image);
        Logf("Download of {} already complete", key);
        return;
      }
      image.retryCount = old->RetryCount;
      image.lastErr = old->LastErr;
      image.lastErrTime = old->LastErrTime;
    }
    startAttempt(key, image);
    armTimer();
  }

  // Whether a status read back from disk describes the download that `config` asks for.
  static bool statusMatches(const FetcherStatus& s, const FetcherConfig& c) {
    return s.DownloadURL == c.DownloadURL && s.ImageSha256 == c.ImageSha256;
  }

  static bool downloadIntact(const std::string& key, uint64_t size) {
    struct stat st;
    return ::stat(devkit::FetchedPath(key).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) == size;
  }

  void publish(const Image& image) {
    const FetcherConfig& c = image.config;
    FetcherStatus s;
    s.Safename = c.Safename;
    s.RefCount = c.RefCount;
    s.DownloadURL = c.DownloadURL;
    s.IfName = devkit::InterfaceToUse(c.DownloadURL, c.IfName);
    s.ImageSha256 = c.ImageSha256;
    s.DownloadObjDir = c.DownloadObjDir;
    s.VerifiedObjDir = c.VerifiedObjDir;
    s.State = image.state;
    // The space the image takes: its whole size once known, else at most MaxSize.
    s.ReservedSpace = image.expected != 0 ? image.expected : c.MaxSize;
    s.Size = image.size;
    s.ModTime = image.state == types::SwStateDownloaded ? image.modTime : image.begun;
    s.LastErr = image.lastErr;
    s.LastErrTime = image.lastErrTime;
    s.RetryCount = image.retryCount;
    devkit::WriteStatusFile(statusPath(c.Safename), s, paths_.name);
  }

  static void fail(Image& image, const std::string& error) {
    Warnf("Download of {} failed: {}", image.config.Safename, error);
    image.state = types::SwStateFailed;
    image.lastErr = error;
    image.lastErrTime = types::Time::Now();
  }

  void startAttempt(const std::string& key, Image& image) {
    auto job = std::make_unique<Job>();
    job->id = ++lastJobId_;
    job->key = key;
    if (image.partialPath.empty()) {
      image.partialPath = devkit::kPartialDir + "/" + std::to_string(job->id);
      image.partialSize = 0;
      image.validator.clear();
    }
    job->partialPath = image.partialPath;
    if (image.partialSize == 0 || image.begun.IsZero()) image.begun = types::Time::Now();
    image.state = types::SwStateDownloading;
    image.size = image.partialSize;
    image.job = job->id;
    image.retryAt.reset();
    image.published = {image.size, image.expected};
    publish(image);
    const FetcherConfig& config = image.config;
    if (image.partialSize > 0) {
      Logf("Downloading {} for {}, continuing after {} bytes", devkit::RedactUrl(config.DownloadURL), key,
           image.partialSize);
    } else {
      Logf("Downloading {} for {}", devkit::RedactUrl(config.DownloadURL), key);
    }

    devkit::DownloadRequest req{config.DownloadURL, config.IfName,   config.MaxSize,
                                config.ApiKey,      config.Password, job->partialPath,
                                image.partialSize,  image.validator, transferTimeout_};
    Job* j = job.get();
    j->thread = std::thread([j, finished = finishedWrite_, req = std::move(req)] {
      j->outcome = devkit::Download(req, j->cancel, &j->progress);
      // One write of a few bytes to a pipe is atomic: reports of workers never mix.
      uint64_t id = j->id;
      while (::write(finished, &id, sizeof id) < 0 && errno == EINTR) {
      }
    });
    running_.insert(key);
    jobs_[job->id] = std::move(job);
  }

  // Drops what the fetcher holds for `key`: its running attempt is cancelled (its worker reports
  // later and is then only joined), its pending retry and its partial file go.
  void forget(const std::string& key) {
    auto it = images_.find(key);
    if (it == images_.end()) return;
    Image& image = it->second;
    if (image.job != 0) jobs_.at(image.job)->cancel.store(true);
    if (image.retryAt) retries_.erase({*image.retryAt, key});
    removeFile(image.partialPath);
    running_.erase(key);
    images_.erase(it);
  }

  // Serves every job number the pipe holds, in the order the workers ended.
  void handleFinishedJobs() {
    uint64_t ids[64];
    for (;;) {
      ssize_t n = ::read(finishedRead_, ids, sizeof ids);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof ids[0]); ++i) handleFinished(ids[i]);
    }
    armTimer();
  }

  void handleFinished(uint64_t id) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    std::unique_ptr<Job> job = std::move(it->second);
    jobs_.erase(it);
    job->thread.join();
    auto held = images_.find(job->key);
    if (held == images_.end() || held->second.job != job->id) {
      removeFile(job->partialPath);  // the config went or changed meanwhile
      return;
    }
    Image& image = held->second;
    image.job = 0;
    running_.erase(job->key);
    const devkit::DownloadOutcome& outcome = job->outcome;
    image.size = outcome.size;
    if (outcome.expected != 0) image.expected = outcome.expected;
    if (!outcome.complete) {
      failed(job->key, image, outcome);
      return;
    }
    std::string target = devkit::FetchedPath(job->key);
    if (::rename(job->partialPath.c_str(), target.c_str()) != 0) {
      int err = errno;
      dropPartial(image);
      fail(image, types::SysErrorText("store download as", target, err));
      publish(image);
      return;
    }
    image.partialPath.clear();
    image.partialSize = 0;
    image.state = types::SwStateDownloaded;
    image.expected = image.size;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
      image.modTime.unixSeconds = st.st_mtim.tv_sec;
      image.modTime.nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
      image.modTime.offsetSeconds = 0;
    }
    publish(image);
    Logf("Downloaded {} ({} bytes)", job->key, image.size);
  }

  // A failed attempt: published, and tried again after the back-off when the failure may pass.
  void failed(const std::string& key, Image& image, const devkit::DownloadOutcome& outcome) {
    fail(image, outcome.error);
    if (outcome.retryable && !outcome.validator.empty() && outcome.size > 0) {
      image.partialSize = outcome.size;
      image.validator = outcome.validator;
    } else {
      dropPartial(image);
    }
    if (outcome.retryable) {
      auto delay = devkit::RetryDelay(image.retryCount, outcome.retryAfterSeconds, unit_(random_));
      image.retryAt = Clock::now() + delay;
      retries_.insert({*image.retryAt, key});
      Logf("Trying {} again in {} ms", key, delay.count());
    }
    publish(image);
  }

  void dropPartial(Image& image) {
    removeFile(image.partialPath);
    image.partialPath.clear();
    image.partialSize = 0;
    image.validator.clear();
    image.begun = types::Time{};
  }

  // Due retries start; running downloads publish their progress when it is worth a rewrite.
  void handleTimer() {
    uint64_t expirations = 0;
    while (::read(timer_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    const Clock::time_point now = Clock::now();
    while (!retries_.empty() && retries_.begin()->first <= now) {
      std::string key = retries_.begin()->second;
      retries_.erase(retries_.begin());
      Image& image = images_.at(key);
      image.retryAt.reset();
      ++image.retryCount;
      startAttempt(key, image);
    }
    if (now >= nextProgress_) {
      for (const std::string& key : running_) publishProgress(images_.at(key));
      nextProgress_ = now + devkit::kProgressInterval;
    }
    armTimer();
  }

  void publishProgress(Image& image) {
    const Job& job = *jobs_.at(image.job);
    devkit::PublishedProgress now{job.progress.bytes.load(), job.progress.expected.load()};
    if (!devkit::ProgressWorthPublishing(image.published, now)) return;
    image.published = now;
    image.size = now.bytes;
    image.expected = now.expected;
    publish(image);
  }

  // The timer fires at the first due retry, and every kProgressInterval while a download runs.
  void armTimer() {
    std::optional<Clock::time_point> next;
    if (!retries_.empty()) next = retries_.begin()->first;
    if (!running_.empty()) {
      if (nextProgress_ <= Clock::now()) nextProgress_ = Clock::now() + devkit::kProgressInterval;
      if (!next || nextProgress_ < *next) next = nextProgress_;
    }
    itimerspec spec{};
    if (next) {
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - Clock::now());
      if (wait.count() < 1) wait = std::chrono::nanoseconds(1);  // zero would disarm it
      spec.it_value.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
      spec.it_value.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    }
    if (::timerfd_settime(timer_, 0, &spec, nullptr) != 0)
      types::log::Fatalf("{}: timerfd_settime", std::strerror(errno));
  }

  const devkit::AgentPaths& paths_;
  const long transferTimeout_;
  int finishedRead_ = -1;   // job numbers of ended workers, read by the main loop
  int finishedWrite_ = -1;  // written by the workers
  int timer_ = -1;
  uint64_t lastJobId_ = 0;
  std::map<uint64_t, std::unique_ptr<Job>> jobs_;                // every running worker, abandoned ones too
  std::map<std::string, Image> images_;                          // key -> what its config asks and how far it got
  std::set<std::string> running_;                                // keys with an attempt running
  std::set<std::pair<Clock::time_point, std::string>> retries_;  // pending retries, earliest first
  Clock::time_point nextProgress_;
  std::mt19937_64 random_{std::random_device{}()};
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
};

void prepareDownloadDirs() {
  for (const std::string& dir : {std::string(devkit::kDownloadsDir), devkit::kFetchedDir, devkit::kPartialDir}) {
    types::Status s = types::PrepareDirectory(dir, true);
    if (!s) types::log::Fatalf("{}", s.error().text);
  }
  // Parts of downloads that a killed run left behind.
  if (DIR* d = ::opendir(devkit::kPartialDir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ::unlinkat(dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
  }
}

}  // namespace

int main(int argc, char** argv) {
  devkit::ParseCommandLine(argc, argv, "fetcher",
                           "Downloads the image that each fetcher config names and reports its progress\nin a status "
                           "of the same name (a reference sibling agent).");
  devkit::InitDownloads();
  devkit::AgentPaths paths = devkit::PathsFor("fetcher");
  devkit::PrepareAgent(paths);
  prepareDownloadDirs();
  devkit::AgentLoop loop(paths);
  Fetcher fetcher(loop);
  loop.Run<FetcherConfig, FetcherStatus>({
      .create = [&](const std::string& p, FetcherConfig& c) { fetcher.HandleCreate(p, c); },
      .modify = [&](const std::string& p, FetcherConfig& c, FetcherStatus& s) { fetcher.HandleModify(p, c, s); },
      .remove = [&](const std::string& p, FetcherStatus& s) { fetcher.HandleDelete(p, s); },
      .scanDone = [&] { fetcher.RemoveUnclaimedDownloads(); },
  });
}
