// imgcheck: checks each downloaded image that a VerifyImageConfig names (SHA-256 against
// ImageSha256, and the signature where one is given) and places a checked image as the single
// entry of verified/<ImageSha256>, which stays while any config of that digest holds it.
// Writes its "restarted" marker once its initial scan is done, of its own accord.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "devkit/agentcommon.h"
#include "devkit/agentloop.h"
#include "devkit/imagecheck.h"
#include "devkit/layout.h"
#include "types/dirs.h"
#include "types/imagetypes.h"
#include "types/log.h"
#include "types/recordfile.h"
#include "watch/waitforfile.h"

namespace {

using types::VerifyImageConfig;
using types::VerifyImageStatus;
using types::log::Logf;
using types::log::Warnf;

const std::string kCheckingPrefix = ".checking-";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The one file of verified/<digest>.
std::string verifiedEntry(const std::string& digest) { return devkit::VerifiedDirFor(digest) + "/" + lower(digest); }

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Logf("{}", types::SysErrorText("remove", path, errno));
}

// Copies `from` to a new file `to`, for when a hard link cannot be made.
types::Status copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return types::Error{types::SysErrorText("open", from, errno)};
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return types::Error{types::SysErrorText("create", to, err)};
  }
  char buf[1 << 16];
  types::Status s;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s = types::Error{types::SysErrorText("read", from, errno)};
      break;
    }
    if (n == 0) break;
    if (::write(out, buf, static_cast<size_t>(n)) != n) {
      s = types::Error{types::SysErrorText("write", to, errno)};
      break;
    }
  }
  if (s && ::fdatasync(out) != 0) s = types::Error{types::SysErrorText("sync", to, errno)};
  ::close(in);
  ::close(out);
  if (!s) ::unlink(to.c_str());
  return s;
}

class Imgcheck {
 public:
  explicit Imgcheck(const devkit::AgentPaths& paths) : paths_(paths) {}

  void HandleCreate(const std::string& statusPath, VerifyImageConfig& config) {
    Logf("handleCreate for {}", config.Safename);
    serve(statusPath, config);
  }

  void HandleModify(const std::string& statusPath, VerifyImageConfig& config, VerifyImageStatus& /*status*/) {
    Logf("handleModify for {}", config.Safename);
    serve(statusPath, config);
  }

  void HandleDelete(const std::string& statusPath, VerifyImageStatus& status) {
    Logf("handleDelete for {}", status.Safename);
    release(status.Safename);
    devkit::RemoveStatusFile(statusPath);
    Logf("handleDelete done for {}", status.Safename);
  }

  // Once every config on disk has been served: the checked images that no config holds are
  // removed. Their configs may have gone while imgcheck was not running (a power cut between
  // appsteward's release and imgcheck's handling of it), and then nothing else would remove them.
  void RemoveUnclaimedImages() {
    std::set<std::string> named = digestsOfConfigsOnDisk();
    DIR* d = ::opendir(devkit::kVerifiedDir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.empty() || name[0] == '.' || users_.count(name) != 0 || named.count(name) != 0) continue;
      Logf("Removing checked image {}: no config holds it", name);
      std::string dir = devkit::VerifiedDirFor(name);
      if (DIR* inner = ::opendir(dir.c_str())) {
        while (struct dirent* f = ::readdir(inner)) {
          if (std::string_view(f->d_name) != "." && std::string_view(f->d_name) != "..") {
            ::unlinkat(dirfd(inner), f->d_name, 0);
          }
        }
        ::closedir(inner);
      }
      if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) Logf("{}", types::SysErrorText("remove", dir, errno));
    }
    ::closedir(d);
  }

 private:
  // What a passed check was made against; a config asking the same again needs no new check.
  struct Passed {
    std::string digest;
    types::Bytes signature;
    types::List<std::string> chain;
    bool operator==(const Passed&) const = default;
  };

  void serve(const std::string& statusPath, const VerifyImageConfig& config) {
    const std::string& key = config.Safename;
    Passed wanted{config.ImageSha256, config.ImageSignature, config.CertificateChain};
    auto held = passed_.find(key);
    if (held != passed_.end() && held->second == wanted && isRegularFile(verifiedEntry(wanted.digest))) {
      publish(statusPath, config, types::SwStateVerified, "");  // only the count may have changed
      return;
    }
    release(key);
    types::Status checked = check(config);
    if (!checked) {
      Warnf("Check of {} failed: {}", key, checked.error().text);
      publish(statusPath, config, types::SwStateFailed, checked.error().text);
      return;
    }
    passed_[key] = wanted;
    users_[wanted.digest].insert(key);
    Logf("Checked {}: {}", key, verifiedEntry(wanted.digest));
    publish(statusPath, config, types::SwStateVerified, "");
  }

  // Checks the image of `config` and leaves it as the single entry of its verified directory.
  types::Status check(const VerifyImageConfig& config) {
    const std::string& key = config.Safename;
    const std::string& digest = config.ImageSha256;
    if (!types::IsSinglePathElement(key)) return types::Error{"Safename \"" + key + "\" is not a single file name"};
    if (digest.empty()) return types::Error{"no ImageSha256 given: an image without a digest cannot be checked"};
    if (!devkit::IsSha256Text(digest)) {
      return types::Error{"ImageSha256 \"" + digest + "\" is not a SHA-256 digest (64 hex digits)"};
    }
    bool hasSignature = config.ImageSignature && !config.ImageSignature->empty();
    if (hasSignature && (!config.CertificateChain || config.CertificateChain->empty())) {
      return types::Error{"ImageSignature given without a CertificateChain to check it with"};
    }

    // The image is checked where nobody else writes: a hard link (or copy) of the download in
    // the verified directory, so what was checked is what gets used.
    std::string fetched = devkit::FetchedPath(key);
    std::string entry = verifiedEntry(digest);
    std::string candidate;
    bool fresh = false;
    if (isRegularFile(fetched)) {
      candidate = devkit::kVerifiedDir + "/" + kCheckingPrefix + std::to_string(++lastTemp_);
      if (::link(fetched.c_str(), candidate.c_str()) != 0) {
        types::Status copied = copyFile(fetched, candidate);
        if (!copied) return copied;
      }
      fresh = true;
    } else if (isRegularFile(entry)) {
      candidate = entry;  // checked before (for this or another config of the digest); check again
    } else {
      return types::Error{"no downloaded image " + fetched};
    }

    types::Status result = verify(candidate, config, hasSignature);
    if (result && fresh) result = place(candidate, digest);
    if (fresh) removeFile(candidate);
    return result;
  }

  static types::Status verify(const std::string& path, const VerifyImageConfig& config, bool hasSignature) {
    types::Result<devkit::Sha256Digest> actual = devkit::Sha256OfFile(path);
    if (!actual) return actual.error();
    if (devkit::HexLower(*actual) != lower(config.ImageSha256)) {
      return types::Error{"image digest " + devkit::HexLower(*actual) + " does not match ImageSha256 " +
                          config.ImageSha256};
    }
    if (hasSignature)
      return devkit::VerifyDigestSignature(*actual, *config.ImageSignature, config.CertificateChain->front());
    return {};
  }

  // Makes the checked file the single entry of verified/<digest>.
  static types::Status place(const std::string& candidate, const std::string& digest) {
    std::string dir = devkit::VerifiedDirFor(digest);
    types::Status s = types::PrepareDirectory(dir, false);
    if (!s) return s;
    std::string entry = verifiedEntry(digest);
    if (DIR* d = ::opendir(dir.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && dir + "/" + name != entry) ::unlinkat(dirfd(d), e->d_name, 0);
      }
      ::closedir(d);
    }
    if (::rename(candidate.c_str(), entry.c_str()) != 0)
      return types::Error{types::SysErrorText("place", entry, errno)};
    return {};
  }

  // The digests that the configs on disk name, served or not yet: a config written
  // after the initial scan keeps its image until it is served.
  std::set<std::string> digestsOfConfigsOnDisk() const {
    std::set<std::string> named;
    DIR* d = ::opendir(paths_.configDir.c_str());
    if (d == nullptr) return named;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      types::Result<std::string> text = types::ReadRecordFile(paths_.configDir + "/" + e->d_name);
      VerifyImageConfig config;
      if (text && config.DecodeJson(*text)) named.insert(config.ImageSha256);
    }
    ::closedir(d);
    return named;
  }

  // Gives up the key's hold on its checked image; the last holder of a digest removes it.
  void release(const std::string& key) {
    auto held = passed_.find(key);
    if (held == passed_.end()) return;
    std::string digest = held->second.digest;
    passed_.erase(held);
    auto users = users_.find(digest);
    if (users == users_.end()) return;
    users->second.erase(key);
    if (!users->second.empty()) return;
    users_.erase(users);
    removeFile(verifiedEntry(digest));
    std::string dir = devkit::VerifiedDirFor(digest);
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) Logf("{}", types::SysErrorText("remove", dir, errno));
  }

  void publish(const std::string& statusPath, const VerifyImageConfig& config, types::SwState state,
               const std::string& error) {
    VerifyImageStatus s;
    s.Safename = config.Safename;
    s.ImageSha256 = config.ImageSha256;
    s.State = state;
    s.RefCount = config.RefCount;
    if (!error.empty()) {
      s.LastErr = error;
      s.LastErrTime = types::Time::Now();
    }
    devkit::WriteStatusFile(statusPath, s, paths_.name);
  }

  const devkit::AgentPaths& paths_;
  unsigned long lastTemp_ = 0;
  std::map<std::string, Passed> passed_;                // key -> the check it passed
  std::map<std::string, std::set<std::string>> users_;  // digest -> keys holding verified/<digest>
};

void prepareVerifiedDir() {
  types::Status s = types::PrepareDirectory(devkit::kVerifiedDir, true);
  if (!s) types::log::Fatalf("{}", s.error().text);
  if (DIR* d = ::opendir(devkit::kVerifiedDir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(kCheckingPrefix)) ::unlinkat(dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
  }
}

}  // namespace

int main(int argc, char** argv) {
  devkit::ParseCommandLine(argc, argv, "imgcheck",
                           "Checks each downloaded image that a verify config names (SHA-256 and signature)\nand "
                           "places the checked image for appsteward (a reference sibling agent).");
  devkit::AgentPaths paths = devkit::PathsFor("imgcheck");
  devkit::PrepareAgent(paths);
  prepareVerifiedDir();
  devkit::AgentLoop loop(paths);
  Imgcheck imgcheck(loop.paths());
  loop.Run<VerifyImageConfig, VerifyImageStatus>({
      .create = [&](const std::string& p, VerifyImageConfig& c) { imgcheck.HandleCreate(p, c); },
      .modify = [&](const std::string& p, VerifyImageConfig& c,
                    VerifyImageStatus& s) { imgcheck.HandleModify(p, c, s); },
      .remove = [&](const std::string& p, VerifyImageStatus& s) { imgcheck.HandleDelete(p, s); },
      .scanDone =
          [&] {
            imgcheck.RemoveUnclaimedImages();
            watch::SignalRestarted(paths.name);
          },
  });
}
