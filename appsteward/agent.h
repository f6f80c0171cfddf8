// The whole state of appsteward: the instance store and the five clients of the sibling agents.
// It belongs to the main loop alone; every handler runs there, one at a time, so nothing is locked.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "appsteward/affected.h"
#include "appsteward/domainclient.h"
#include "appsteward/fetcherclient.h"
#include "appsteward/identityclient.h"
#include "appsteward/imgcheckclient.h"
#include "appsteward/networkclient.h"
#include "appsteward/store.h"

namespace appsteward {

struct Agent {
  Agent() : store(*this) {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Store store;
  FetcherClient fetcher;
  ImgcheckClient imgcheck;
  IdentityClient identity;
  NetworkClient network;
  DomainClient domain;

  // At start, before any input is served: every client takes back the config records that an
  // earlier run left in its sibling's config directory, so that releases and reference holders
  // work across a restart.
  // Then the references that the status files of the earlier run record count as held until
  // the store meets each status, whatever order the inputs are served in.
  void ReadBackConfigs() {
    fetcher.ReadBack();
    imgcheck.ReadBack();
    identity.ReadBack();
    network.ReadBack();
    domain.ReadBack();
    countEarlierHolders();
  }

  // A status file that the start-up count decoded, handed once to the dispatch of the same file
  // instead of a second read and decode, when it is still the file that was read (same inode,
  // size and modification time). False: the caller reads the file.
  bool TakeEarlierStatus(const std::string& statusFilename, types::AppInstanceStatus& status);
  // The bytes of the status file that TakeEarlierStatus last handed over, when it was the one at
  // `statusFilename`; given once. The config dispatch forgets them when it has served its change,
  // so they are only ever taken in the handler call the status was handed to.
  std::optional<std::string> TakeHeldStatusText(const std::string& statusFilename);
  void ForgetHeldStatusText() { heldText_.reset(); }

  // The loop's handler after a client's status handler: evaluates again the instances it
  // affected, then writes the handler's closing line.
  void Evaluate(const Affected& affected);

  // After the start-up replay (the config watcher's first scan and deletion pass are served, and
  // before them the siblings' first scans): releases what the clients read back and no instance
  // claims. Such records come from a crash between a sibling config write and the status write
  // that records it, when the instance then went while the agent was down.
  void ReleaseUnclaimed();

  // vmrunner's restarted marker is seen: it has dealt with every domain config removed before
  // it was asked to restart, so the images held for removed domains without a status go.
  void VmrunnerRestarted();

  // Start-up chain: our own restart marker and imgcheck's restarted marker have been seen;
  // netweaver has restarted; ReleaseUnclaimed is done.
  bool configRestarted = false;
  bool imgcheckRestarted = false;
  bool netweaverRestarted = false;
  bool unclaimedReleased = false;

 private:
  void countEarlierHolders();
  // Gives back the images held for removed domains without a status, once vmrunner caught up.
  void giveBackOrphanImages();
  // Every status file of the earlier run could be read: what no status holds can be told.
  bool statusesRead_ = true;
  // What countEarlierHolders decoded, by path, until the start-up replay is over.
  struct EarlierStatus {
    struct stat identity;
    types::AppInstanceStatus status;
    std::string text;  // the file's bytes
  };
  std::unordered_map<std::string, EarlierStatus> earlierStatuses_;
  struct HeldText {
    std::string path;
    std::string text;
  };
  std::optional<HeldText> heldText_;
  bool vmrunnerRestarted_ = false;
};

}  // namespace appsteward
