// netweaver: publishes the host's interfaces as the device's uplinks in
// "/var/run/netweaver/DeviceNetworkStatus/global.json" (kept current as interfaces change) and
// answers each AppNetworkConfig with an AppNetworkStatus: an application number per instance
// and a bridge, virtual interface and MAC per network. It names the networks; it does not
// create bridges or interfaces on the host.
#include <string>

#include "devkit/agentcommon.h"
#include "devkit/agentloop.h"
#include "devkit/appnetwork.h"
#include "devkit/appnumbers.h"
#include "devkit/hostinterfaces.h"
#include "types/dirs.h"
#include "types/log.h"
#include "types/networktypes.h"
#include "types/recordfile.h"
#include "watch/supervision.h"

namespace {

using types::AppNetworkConfig;
using types::AppNetworkStatus;
using types::log::Logf;

const std::string kDeviceStatusDir = "/var/run/netweaver/DeviceNetworkStatus";

class Netweaver {
 public:
  explicit Netweaver(const devkit::AgentPaths& paths) : paths_(paths) {}

  void HandleCreate(const std::string& statusPath, AppNetworkConfig& config) {
    Logf("handleCreate for {}", config.Key());
    publish(statusPath, config, 0);
  }

  void HandleModify(const std::string& statusPath, AppNetworkConfig& config, AppNetworkStatus& status) {
    Logf("handleModify for {}", config.Key());
    publish(statusPath, config, status.AppNum);  // keep the number the instance had, after a restart too
  }

  void HandleDelete(const std::string& statusPath, AppNetworkStatus& status) {
    std::string key = status.Key();
    Logf("handleDelete for {}", key);
    appNums_.Release(key);
    devkit::RemoveStatusFile(statusPath);
    Logf("handleDelete done for {}", key);
  }

  // Writes global.json when the uplinks differ from what was last published.
  void PublishDeviceStatus() {
    types::DeviceNetworkStatus dns;
    dns.UplinkStatus = devkit::ReadUplinks();
    std::string json = dns.EncodeJson();
    if (json == lastDeviceStatus_) return;
    types::Status s = types::WriteFileAtomic(kDeviceStatusDir + "/global.json", json, paths_.name, 0644);
    if (!s) types::log::Fatalf("{}", s.error().text);
    lastDeviceStatus_ = json;
    Logf("Published device network status: {}", json);
  }

 private:
  void publish(const std::string& statusPath, const AppNetworkConfig& config, int64_t previous) {
    int64_t appNum = appNums_.Take(config.Key(), previous);
    AppNetworkStatus status = devkit::BuildAppNetworkStatus(config, appNum);
    devkit::WriteStatusFile(statusPath, status, paths_.name);
    Logf("Networks of {} ready: AppNum {}, {} underlay, {} overlay", config.Key(), appNum, status.UlNum, status.OlNum);
  }

  const devkit::AgentPaths& paths_;
  devkit::AppNumbers appNums_;  // the instance's number: the one it holds, else the one it had if free, else the lowest
  std::string lastDeviceStatus_;
};

}  // namespace

int main(int argc, char** argv) {
  devkit::ParseCommandLine(argc, argv, "netweaver",
                           "Publishes the host's uplinks and names each instance's networks: bridge,\nvirtual "
                           "interface and MAC (a reference sibling agent).");
  devkit::AgentPaths paths = devkit::PathsFor("netweaver");
  devkit::PrepareAgent(paths);
  types::Status s = types::PrepareDirectory(kDeviceStatusDir, true);
  if (!s) types::log::Fatalf("{}", s.error().text);
  types::RemoveStaleTemporaries(kDeviceStatusDir, paths.name);

  devkit::AgentLoop loop(paths);
  Netweaver netweaver(loop.paths());
  netweaver.PublishDeviceStatus();
  // The device network status exists now: a service manager may start appsteward.
  watch::Supervision::Get().Ready("Device network status published");
  const int interfaceChanges = devkit::StartInterfaceWatch();
  if (interfaceChanges >= 0) {
    loop.AddDescriptor(interfaceChanges, [&] {
      devkit::DrainInterfaceWatch(interfaceChanges);
      netweaver.PublishDeviceStatus();
    });
  } else {
    Logf("No rtnetlink socket: the device network status is published once and not kept current");
  }
  loop.Run<AppNetworkConfig, AppNetworkStatus>({
      .create = [&](const std::string& p, AppNetworkConfig& c) { netweaver.HandleCreate(p, c); },
      .modify = [&](const std::string& p, AppNetworkConfig& c,
                    AppNetworkStatus& s) { netweaver.HandleModify(p, c, s); },
      .remove = [&](const std::string& p, AppNetworkStatus& s) { netweaver.HandleDelete(p, s); },
  });
}
