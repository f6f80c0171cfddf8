// The loop's evaluation of what a client's handler affected, and restart recovery around the
// start-up replay: before it, the references recorded in the status files of the earlier run are
// counted as held; after it, what the clients read back from the siblings' config directories
// and no instance claims is released.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "appsteward/agent.h"
#include "appsteward/clientfiles.h"
#include "appsteward/fixeddirs.h"
#include "types/log.h"
#include "types/recordfile.h"

namespace appsteward {

using types::log::Logf;

void Agent::countEarlierHolders() {
  // A status that cannot be read may hold any image: none is released in this run.
  auto keepEveryImage = [this] {
    statusesRead_ = false;
    fetcher.KeepEveryImage();
    imgcheck.KeepEveryImage();
  };
  std::optional<std::vector<std::string>> names = ListRecordFileNames(kStatusDir);
  if (!names) {
    keepEveryImage();
    return;
  }
  size_t read = 0;
  for (const std::string& name : *names) {
    const std::string path = std::string(kStatusDir) + "/" + name;
    // The identity of the file as opened, taken before it is read: the file the text came from.
    struct stat identity;
    types::Result<std::string> text = types::ReadRecordFile(path, &identity);
    types::AppInstanceStatus status;
    if (!text || !status.DecodeJson(*text)) {
      Logf("Read back of {} failed; every image record is kept\n", path);
      keepEveryImage();
      continue;
    }
    ++read;
    if (status.StorageStatusList) {
      for (const auto& ss : *status.StorageStatusList) {
        if (ss->HasFetcherRef) fetcher.AddEarlierHolder(types::UrlToSafename(ss->DownloadURL, ss->ImageSha256));
        if (ss->HasImgcheckRef) imgcheck.AddEarlierHolder(ss->ImageSha256);
      }
    }
    earlierStatuses_.insert_or_assign(path, EarlierStatus{identity, std::move(status), std::move(*text)});
  }
  Logf("Read back {} status records from {}\n", read, kStatusDir);
}

bool Agent::TakeEarlierStatus(const std::string& statusFilename, types::AppInstanceStatus& status) {
  auto it = earlierStatuses_.find(statusFilename);
  if (it == earlierStatuses_.end()) return false;
  const struct stat& then = it->second.identity;
  struct stat now;
  const bool same = ::lstat(statusFilename.c_str(), &now) == 0 && now.st_dev == then.st_dev &&
                    now.st_ino == then.st_ino && now.st_size == then.st_size &&
                    now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
  if (same) {
    status = std::move(it->second.status);
    heldText_ = HeldText{statusFilename, std::move(it->second.text)};
  }
  earlierStatuses_.erase(it);
  return same;
}

std::optional<std::string> Agent::TakeHeldStatusText(const std::string& statusFilename) {
  std::optional<HeldText> held = std::move(heldText_);
  heldText_.reset();
  if (!held || held->path != statusFilename) return std::nullopt;
  return std::move(held->text);
}

void Agent::Evaluate(const Affected& affected) {
  switch (affected.scope) {
    case Affected::Scope::kNothing:
      break;
    case Affected::Scope::kInstance:
      if (affected.statusGone) {
        store.RemoveInstance(affected.key);
      } else {
        store.UpdateInstance(affected.key);
      }
      break;
    case Affected::Scope::kImage:
      if (affected.statusGone) {
        store.RemoveInstancesOfImage(affected.key);
      } else {
        store.UpdateInstancesOfImage(affected.key);
      }
      break;
  }
  for (const std::string& digest : affected.heldImagesGone) imgcheck.MaybeRemoveVerifyImageConfigSha256(digest);
  if (!affected.closingLine.empty()) Logf("{}", affected.closingLine);
}

void Agent::ReleaseUnclaimed() {
  earlierStatuses_ = {};  // the start-up replay is over: what it did not take is not needed
  Logf("ReleaseUnclaimed: releasing read-back config records that no instance holds\n");
  auto knowsInstance = [this](const std::string& uuidStr) { return store.KnowsInstance(uuidStr); };
  // A domain of no instance may still run, or start before vmrunner sees its config go (after
  // a power cut vmrunner starts what its config directory holds): it holds its images until
  // vmrunner reports it gone, as an instance's domain does when the instance is taken apart.
  for (const std::string& digest : domain.ReleaseUnclaimed(knowsInstance)) imgcheck.HoldDigest(digest);
  // A status that could not be read may hold any image: then no image record is released.
  if (statusesRead_) {
    // Checks before fetches, as a removal gives them back.
    imgcheck.ReleaseUnclaimed();
    fetcher.ReleaseUnclaimed();
  }
  network.ReleaseUnclaimed(knowsInstance);
  identity.ReleaseUnclaimed(knowsInstance);
  giveBackOrphanImages();
  Logf("ReleaseUnclaimed done\n");
}

void Agent::VmrunnerRestarted() {
  vmrunnerRestarted_ = true;
  giveBackOrphanImages();
}

void Agent::giveBackOrphanImages() {
  if (!vmrunnerRestarted_) return;
  for (const std::string& digest : domain.TakeOrphansWithoutDomain())
    imgcheck.MaybeRemoveVerifyImageConfigSha256(digest);
}

}  // namespace appsteward
