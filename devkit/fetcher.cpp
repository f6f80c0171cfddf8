// fetcher: downloads the image that each FetcherConfig names into the downloads directory, as
// fetched/<Safename>, and reports its progress in a FetcherStatus of the same name. Downloads run
// on worker threads; each reports its end to the main loop by writing its job number to a pipe
// that the loop waits on, and only the main thread names, moves and removes files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "devkit/agentcommon.h"
#include "devkit/agentloop.h"
#include "devkit/download.h"
#include "devkit/layout.h"
#include "types/dirs.h"
#include "types/imagetypes.h"
#include "types/log.h"
#include "types/recordfile.h"

namespace {

using types::FetcherConfig;
using types::FetcherStatus;
using types::log::Logf;

struct Job {
  uint64_t id = 0;
  std::string key;
  std::string partialPath;
  std::atomic<bool> cancel{false};
  // Written by the worker before it reports; read by the main thread after the report.
  std::optional<types::Result<devkit::DownloadResult>> result;
  std::thread thread;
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

class Fetcher {
 public:
  explicit Fetcher(devkit::AgentLoop& loop) : paths_(loop.paths()) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0 || ::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
      types::log::Fatalf("{}: pipe", std::strerror(errno));
    }
    finishedRead_ = ends[0];
    finishedWrite_ = ends[1];
    loop.AddDescriptor(finishedRead_, [this] { handleFinishedJobs(); });
  }

  void handleCreate(const std::string& statusPath, types::KelConfig& record) {
    auto& config = devkit::As<FetcherConfig>(record, "FetcherConfig");
    Logf("handleCreate for {}", config.Safename);
    serve(statusPath, config, nullptr);
  }

  void handleModify(const std::string& statusPath, types::KelConfig& record, types::KelStatus& statusRecord) {
    auto& config = devkit::As<FetcherConfig>(record, "FetcherConfig");
    auto& status = devkit::As<FetcherStatus>(statusRecord, "FetcherStatus");
    Logf("handleModify for {}", config.Safename);
    serve(statusPath, config, &status);
  }

  void handleDelete(const std::string& statusPath, types::KelStatus& statusRecord) {
    auto& status = devkit::As<FetcherStatus>(statusRecord, "FetcherStatus");
    const std::string& key = status.Safename;
    Logf("handleDelete for {}", key);
    abandonJob(key);
    configs_.erase(key);
    if (types::IsSinglePathElement(key)) removeFile(devkit::FetchedPath(key));
    devkit::RemoveStatusFile(statusPath);
    Logf("handleDelete done for {}", key);
  }

 private:
  // Starts, restarts or keeps the download for a new or changed config.
  void serve(const std::string& statusPath, const FetcherConfig& config, const FetcherStatus* old) {
    const std::string& key = config.Safename;
    std::string problem = configProblem(config);
    if (!problem.empty()) {
      abandonJob(key);
      configs_.erase(key);
      publishFailed(statusPath, config, problem);
      return;
    }
    auto held = configs_.find(key);
    bool same =
        held != configs_.end() ? sameRequest(held->second, config) : old != nullptr && statusMatches(*old, config);
    configs_[key] = config;
    auto active = activeJob_.find(key);
    if (active != activeJob_.end() && same) {
      // Still downloading the same image: only the reference count changed.
      FetcherStatus s = statusFor(config, types::SwStateDownloading);
      devkit::WriteStatusFile(statusPath, s, paths_.name);
      return;
    }
    if (active == activeJob_.end() && same && old != nullptr && old->State == types::SwStateDownloaded &&
        downloadIntact(key, old->Size)) {
      FetcherStatus s = statusFor(config, types::SwStateDownloaded);
      s.Size = old->Size;
      s.ModTime = old->ModTime;
      devkit::WriteStatusFile(statusPath, s, paths_.name);
      Logf("Download of {} already complete", key);
      return;
    }
    abandonJob(key);
    startJob(statusPath, config);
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

  FetcherStatus statusFor(const FetcherConfig& c, types::SwState state) const {
    FetcherStatus s;
    s.Safename = c.Safename;
    s.RefCount = c.RefCount;
    s.DownloadURL = c.DownloadURL;
    s.IfName = devkit::InterfaceToUse(c.DownloadURL, c.IfName);
    s.ImageSha256 = c.ImageSha256;
    s.DownloadObjDir = c.DownloadObjDir;
    s.VerifiedObjDir = c.VerifiedObjDir;
    s.ReservedSpace = c.MaxSize;
    s.State = state;
    return s;
  }

  void publishFailed(const std::string& statusPath, const FetcherConfig& c, const std::string& error) {
    Logf("Download of {} failed: {}", c.Safename, error);
    FetcherStatus s = statusFor(c, types::SwStateFailed);
    s.LastErr = error;
    s.LastErrTime = types::Time::Now();
    devkit::WriteStatusFile(statusPath, s, paths_.name);
  }

  void startJob(const std::string& statusPath, const FetcherConfig& config) {
    auto job = std::make_unique<Job>();
    job->id = ++lastJobId_;
    job->key = config.Safename;
    job->partialPath = devkit::kPartialDir + "/" + std::to_string(job->id);
    devkit::WriteStatusFile(statusPath, statusFor(config, types::SwStateDownloading), paths_.name);
    Logf("Downloading {} for {}", devkit::RedactUrl(config.DownloadURL), config.Safename);

    devkit::DownloadRequest req{config.DownloadURL, config.IfName,   config.MaxSize,
                                config.ApiKey,      config.Password, job->partialPath};
    Job* j = job.get();
    j->thread = std::thread([j, finished = finishedWrite_, req = std::move(req)] {
      j->result = devkit::Download(req, j->cancel);
      // One write of a few bytes to a pipe is atomic: reports of workers never mix.
      uint64_t id = j->id;
      while (::write(finished, &id, sizeof id) < 0 && errno == EINTR) {
      }
    });
    activeJob_[job->key] = job->id;
    jobs_[job->id] = std::move(job);
  }

  // Stops the key's running download, if any; its worker reports later and its file is dropped.
  void abandonJob(const std::string& key) {
    auto active = activeJob_.find(key);
    if (active == activeJob_.end()) return;
    jobs_.at(active->second)->cancel.store(true);
    activeJob_.erase(active);
  }

  // Serves every job number the pipe holds, in the order the workers ended.
  void handleFinishedJobs() {
    uint64_t ids[64];
    for (;;) {
      ssize_t n = ::read(finishedRead_, ids, sizeof ids);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof ids[0]); ++i) handleFinished(ids[i]);
    }
  }

  void handleFinished(uint64_t id) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    std::unique_ptr<Job> job = std::move(it->second);
    jobs_.erase(it);
    job->thread.join();
    auto active = activeJob_.find(job->key);
    if (active == activeJob_.end() || active->second != job->id) {
      removeFile(job->partialPath);  // the config went or changed meanwhile
      return;
    }
    activeJob_.erase(active);
    const FetcherConfig& config = configs_.at(job->key);
    std::string statusPath = paths_.statusDir + "/" + job->key + ".json";
    const auto& result = *job->result;
    if (!result) {
      removeFile(job->partialPath);
      publishFailed(statusPath, config, result.error().text);
      return;
    }
    std::string target = devkit::FetchedPath(job->key);
    if (::rename(job->partialPath.c_str(), target.c_str()) != 0) {
      int err = errno;
      removeFile(job->partialPath);
      publishFailed(statusPath, config, types::SysErrorText("store download as", target, err));
      return;
    }
    FetcherStatus s = statusFor(config, types::SwStateDownloaded);
    s.Size = result->size;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
      s.ModTime.unixSeconds = st.st_mtim.tv_sec;
      s.ModTime.nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
      s.ModTime.offsetSeconds = 0;
    }
    devkit::WriteStatusFile(statusPath, s, paths_.name);
    Logf("Downloaded {} ({} bytes)", job->key, s.Size);
  }

  static void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) Logf("{}", types::SysErrorText("remove", path, errno));
  }

  const devkit::AgentPaths& paths_;
  int finishedRead_ = -1;   // job numbers of ended workers, read by the main loop
  int finishedWrite_ = -1;  // written by the workers
  uint64_t lastJobId_ = 0;
  std::map<uint64_t, std::unique_ptr<Job>> jobs_;  // every running worker, abandoned ones too
  std::map<std::string, uint64_t> activeJob_;      // key -> the job that serves its config
  std::map<std::string, FetcherConfig> configs_;   // key -> the config last served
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
  devkit::ConfigHandlers handlers{
      [&](const std::string& p, types::KelConfig& c) { fetcher.handleCreate(p, c); },
      [&](const std::string& p, types::KelConfig& c, types::KelStatus& s) { fetcher.handleModify(p, c, s); },
      [&](const std::string& p, types::KelStatus& s) { fetcher.handleDelete(p, s); }, nullptr};
  loop.Run<FetcherConfig, FetcherStatus>(handlers);
}
