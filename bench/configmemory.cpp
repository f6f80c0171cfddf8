// Peak memory of appsteward for one instance config at the bounds of its lists. Each shape is a
// config of nearly the read bound (or as much as its bounds allow), handled in a process of its
// own: decoded from its text, handed to the create handler (status, store, fetcher configs), and
// its network config built and encoded as activation would. Printed: the growth of the peak
// resident set over the size of the config's text.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "appsteward/agent.h"
#include "appsteward/confighandlers.h"
#include "appsteward/derivedrecords.h"
#include "appsteward/fixeddirs.h"
#include "tests/support/sandbox.h"
#include "types/dirs.h"
#include "types/instancebounds.h"
#include "types/recordfile.h"
#include "types/testing/loghooks.h"

namespace {

long peakKiB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

types::AppInstanceConfig baseConfig() {
  types::AppInstanceConfig c;
  c.UUIDandVersion.UUID = *types::ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  c.UUIDandVersion.Version = "1";
  c.DisplayName = "app";
  c.StorageConfigList.emplace(1);
  (*c.StorageConfigList)[0].DownloadURL = "https://images/a.qcow2";
  (*c.StorageConfigList)[0].ImageSha256 = std::string(64, 'a');
  c.OverlayNetworkList.emplace(1);
  c.UnderlayNetworkList.emplace(1);
  c.Activate = true;
  return c;
}

struct Shape {
  const char* name;
  std::function<void(types::AppInstanceConfig&)> build;
};

// Runs one shape in a child; prints its figures.
void measure(const Shape& shape) {
  pid_t pid = ::fork();
  if (pid != 0) {
    ::waitpid(pid, nullptr, 0);
    return;
  }
  std::string text;
  {
    types::AppInstanceConfig c = baseConfig();
    shape.build(c);
    text = c.EncodeJson();
  }
  const long before = peakKiB();
  appsteward::Agent agent;
  types::AppInstanceConfig config;
  if (!config.DecodeJson(text)) _exit(1);
  appsteward::handleCreate(agent, appsteward::StatusFilename(config.Key()), config);
  const bool accepted = agent.store.HoldsConfig(config.Key());
  size_t networkSize = 0;
  if (accepted) {
    const types::AppInstanceStatus* status = agent.store.LookupStatus(config.Key());
    networkSize = appsteward::buildAppNetworkConfig(config, *status).EncodeJson().size();
  }
  const long grown = peakKiB() - before;
  types::Result<std::string> status = types::ReadRecordFile(appsteward::StatusFilename(config.Key()));
  std::printf("%-28s %s text %8zu bytes  peak grew %8ld KiB  ratio %5.2f  status %8zu  network config %8zu\n",
              shape.name, accepted ? "accepted" : "REFUSED ", text.size(), grown,
              static_cast<double>(grown) * 1024 / static_cast<double>(text.size()), status ? status->size() : 0,
              networkSize);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main() {
  std::string why;
  if (!testsupport::EnterPrivateNamespace(&why)) {
    std::fprintf(stderr, "cannot enter a private mount namespace: %s\n", why.c_str());
    return 1;
  }
  types::log::SetOutputFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (const char* dir : appsteward::kOwnedDirs) {
    if (!types::PrepareDirectory(dir, true)) return 1;
  }
  const size_t total = types::kMaxInstanceConfigEntries;
  const Shape shapes[] = {
      {"empty names, at total",
       [&](auto& c) {
         c.OverlayNetworkList->resize(total / types::kMaxNameToEidEntries - 1);
         for (auto& ol : *c.OverlayNetworkList) ol.NameToEidList.emplace(types::kMaxNameToEidEntries - 2);
       }},
      {"names with EIDs, at total",
       [&](auto& c) {
         auto& names = (*c.OverlayNetworkList)[0].NameToEidList.emplace(total / 65);
         for (auto& n : names) {
           n.HostName = std::string(40, 'h');
           n.EIDs.emplace(64, *types::ParseIp("fd00:1111:2222:3333:4444:5555:6666:7777"));
         }
       }},
      {"empty access rules",
       [&](auto& c) {
         auto& acls = (*c.UnderlayNetworkList)[0].ACLs.emplace(types::kMaxAclEntries);
         for (auto& ace : acls) {
           ace.Matches.emplace(types::kMaxAceEntries - 2);
           ace.Actions.emplace(0);
         }
       }},
      {"storage entries, long URLs",
       [&](auto& c) {
         c.StorageConfigList->resize(types::kMaxInstanceListEntries);
         for (size_t i = 0; i < c.StorageConfigList->size(); ++i) {
           (*c.StorageConfigList)[i].DownloadURL = "https://images/" + std::to_string(i) + std::string(1600, 'u');
           (*c.StorageConfigList)[i].ImageSha256 = std::string(64, 'a');
         }
       }},
      {"images and overlays at bound",
       [&](auto& c) {
         c.StorageConfigList->resize(types::kMaxInstanceListEntries);
         for (size_t i = 0; i < c.StorageConfigList->size(); ++i) {
           (*c.StorageConfigList)[i].DownloadURL = "https://images/" + std::to_string(i) + std::string(200, 'u');
           (*c.StorageConfigList)[i].ImageSha256 = std::string(64, 'a');
         }
         c.OverlayNetworkList->resize(types::kMaxInstanceListEntries);
       }},
      {"one long display name", [&](auto& c) { c.DisplayName.assign(types::kMaxRecordFileSize - 200 * 1024, 'n'); }},
      {"long host names",
       [&](auto& c) {
         auto& names = (*c.OverlayNetworkList)[0].NameToEidList.emplace(1000);
         for (auto& n : names) n.HostName.assign(3800, 'h');
       }},
  };
  // Refused: a name table of nearly the read bound, far over the total; the cost of saying no.
  const Shape refused = {"empty names, over total", [](auto& c) {
                           (*c.OverlayNetworkList)[0].NameToEidList.emplace(types::kMaxRecordFileSize / 28);
                         }};
  for (const Shape& s : shapes) measure(s);
  measure(refused);
  return 0;
}
