// Restart recovery, last step: after the start-up replay, what the clients read back from the
// siblings' config directories and no instance claims is released.
#include <dirent.h>

#include <cerrno>
#include <set>
#include <string>

#include "appsteward/agent.h"
#include "appsteward/dirs.h"
#include "types/log.h"
#include "types/recordfile.h"

namespace appsteward {

using types::log::Logf;

namespace {

// Images recorded as held by status files that the store has not taken in (their config could
// not be served). False when a status file cannot be read: then nothing can be told unheld.
bool imagesOfUnadoptedStatuses(const Store& store, std::set<std::string>& safenames, std::set<std::string>& digests) {
  DIR* d = ::opendir(kStatusDir);
  if (d == nullptr) {
    Logf("{}", types::SysErrorText("open", kStatusDir, errno));
    return false;
  }
  std::vector<std::string> keys;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".json" || name[0] == '.') continue;
    keys.emplace_back(name.substr(0, name.size() - 5));
  }
  ::closedir(d);
  for (const std::string& key : keys) {
    if (store.LookupStatus(key) != nullptr) continue;
    const std::string path = std::string(kStatusDir) + "/" + key + ".json";
    types::Result<std::string> text = types::ReadRecordFile(path);
    types::AppInstanceStatus status;
    if (!text || !status.DecodeJson(*text)) {
      if (!types::PathExists(path)) continue;  // removed meanwhile
      Logf("ReleaseUnclaimed: {} cannot be read; every image record is kept\n", path);
      return false;
    }
    if (!status.StorageStatusList) continue;
    for (const auto& ss : *status.StorageStatusList) {
      if (ss->HasFetcherRef) safenames.insert(types::UrlToSafename(ss->DownloadURL, ss->ImageSha256));
      if (ss->HasImgcheckRef) digests.insert(ss->ImageSha256);
    }
  }
  return true;
}

}  // namespace

void Agent::ReleaseUnclaimed() {
  Logf("ReleaseUnclaimed: releasing read-back config records that no instance holds\n");
  std::set<std::string> safenames;
  std::set<std::string> digests;
  if (imagesOfUnadoptedStatuses(store, safenames, digests)) {
    // Checks before fetches, as a removal gives them back.
    imgcheck.ReleaseUnclaimed(digests);
    fetcher.ReleaseUnclaimed(safenames);
  }
  domain.ReleaseOrphans();
  network.ReleaseOrphans();
  identity.ReleaseOrphans();
  Logf("ReleaseUnclaimed done\n");
}

}  // namespace appsteward
