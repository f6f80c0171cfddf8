// The input table of appsteward and the start-up phases that serve it.
#include "appsteward/inputs.h"

#include <string>

#include "appsteward/confighandlers.h"
#include "appsteward/fixeddirs.h"
#include "appsteward/restartchain.h"
#include "types/log.h"
#include "watch/directorywatch.h"

#ifndef BUILD_VERSION
// The version given to PublishMetrics, unless the build already defines one.
#define BUILD_VERSION "unknown"
#endif

namespace appsteward {
namespace {

using types::log::Logf;

// Turns a row's plain function pointer into the callback the dispatchers take. The pointer is
// copied but the agent is held by reference, so the agent must outlive the handler.
std::function<void()> markerHandler(Agent& agent, const Input& input) {
  // A row without a marker handler yields an empty function, which the dispatcher receives as its
  // marker callback.
  if (input.onMarker == nullptr) return nullptr;
  return [&agent, onMarker = input.onMarker] { onMarker(agent); };
}

// A sibling's status directory served by one client: the client updates its map, and the
// instances it reports affected are evaluated again.
template <class Status, auto client>
watch::ChangeHandler siblingStatus(Agent& agent, const Input& input) {
  // The member pointer picks the client at compile time, so one template serves four rows. The
  // handlers keep this reference into the agent.
  auto& served = agent.*client;
  return watch::StatusDispatcher<Status>(
      input.dir,
      {
          .modify = [&agent, &served](const std::string& /*key*/,
                                      Status& status) { agent.Evaluate(served.OnStatusModified(status)); },
          .remove = [&agent, &served](const std::string& key) { agent.Evaluate(served.OnStatusDeleted(key)); },
          .restarted = markerHandler(agent, input),
      });
}

// netweaver's device network status: the uplinks the fetcher client chooses from.
watch::ChangeHandler deviceNetworkStatus(Agent& agent, const Input& input) {
  // Unlike siblingStatus, no affected instances come back from these calls, so nothing is
  // evaluated here.
  return watch::StatusDispatcher<types::DeviceNetworkStatus>(
      input.dir, {
                     .modify =
                         [&agent](const std::string& key, types::DeviceNetworkStatus& status) {
                           agent.fetcher.OnDeviceNetworkModified(key, status);
                         },
                     .remove = [&agent](const std::string& key) { agent.fetcher.OnDeviceNetworkDeleted(key); },
                     .restarted = markerHandler(agent, input),
                 });
}

// Our own config directory, served against our status directory.
watch::ChangeHandler instanceConfig(Agent& agent, const Input& input) {
  using types::AppInstanceConfig;
  using types::AppInstanceStatus;
  watch::ChangeHandler dispatch = watch::ConfigDispatcher<AppInstanceConfig, AppInstanceStatus>(
      input.dir, input.statusDir,
      {
          .create = [&agent](const std::string& statusFilename,
                             AppInstanceConfig& config) { handleCreate(agent, statusFilename, config); },
          .modify = [&agent](const std::string& statusFilename, AppInstanceConfig& config,
                             AppInstanceStatus& status) { handleModify(agent, statusFilename, config, status); },
          .remove = [&agent](const std::string& statusFilename,
                             AppInstanceStatus& status) { handleDelete(agent, statusFilename, status); },
          .restart = markerHandler(agent, input),
          .heldStatus = [&agent](const std::string& statusFilename,
                                 AppInstanceStatus& status) { return agent.TakeEarlierStatus(statusFilename, status); },
      });
  // The bytes of a status handed over by heldStatus belong to the handler call it was handed to.
  return [&agent, dispatch = std::move(dispatch)](const watch::Change& change) {
    // The dispatch must come first: its handlers may still read the status text that the next call
    // drops. The drop follows every change, whether or not a status was handed over.
    dispatch(change);
    agent.ForgetHeldStatusText();
  };
}

}  // namespace

const std::vector<Input>& Inputs() {
  // Built once, on the first call, so references to the rows stay valid. Row order sets only the
  // order of the watchers; the phase decides when a row is served, which is why the device network
  // row may stand after the config row.
  static const std::vector<Input> inputs = {
      // directory, status directory, phase, marker's handler, records and handlers
      {kImgcheckStatusDir, nullptr, Phase::kFirst, handleImgcheckRestarted,
       siblingStatus<types::VerifyImageStatus, &Agent::imgcheck>},
      {kFetcherStatusDir, nullptr, Phase::kSiblings, nullptr, siblingStatus<types::FetcherStatus, &Agent::fetcher>},
      {kKeymintStatusDir, nullptr, Phase::kSiblings, handleKeymintRestarted,
       siblingStatus<types::EIDStatus, &Agent::identity>},
      {kNetweaverStatusDir, nullptr, Phase::kSiblings, handleNetweaverRestarted,
       siblingStatus<types::AppNetworkStatus, &Agent::network>},
      {kVmrunnerStatusDir, nullptr, Phase::kSiblings, handleVmrunnerRestarted,
       siblingStatus<types::DomainStatus, &Agent::domain>},
      {kConfigDir, kStatusDir, Phase::kConfig, handleConfigRestart, instanceConfig},
      {kDeviceNetworkStatusDir, nullptr, Phase::kSiblings, nullptr, deviceNetworkStatus},
  };
  return inputs;
}

std::vector<std::unique_ptr<watch::LineSource>> WatchInputs() {
  std::vector<std::unique_ptr<watch::LineSource>> sources;
  for (const Input& input : Inputs()) {
    // A row's status directory alone decides which kind of watch it gets.
    sources.push_back(input.statusDir != nullptr ? watch::WatchConfigStatus(input.dir, input.statusDir)
                                                 : watch::WatchStatus(input.dir));
  }
  return sources;
}

int ServeInputs(Agent& agent, const std::vector<std::unique_ptr<watch::LineSource>>& sources) {
  const std::vector<Input>& inputs = Inputs();
  // Indexed like the inputs, as is sources, which must therefore hold one source per row in the
  // same order. A flag once set is not cleared.
  std::vector<bool> scanned(inputs.size(), false);
  watch::ServeLoop loop;
  bool replayed = false;
  // The text is built at each call from the current values, so it changes once replayed is set.
  loop.Supervise([&] {
    return fmt::format("{} {} instances", replayed ? "Serving" : "Replaying the records of",
                       agent.store.InstanceCount());
  });
  loop.PublishMetrics("appsteward", BUILD_VERSION, [&](types::metrics::Exposition& out) {
    agent.store.Metrics(out);
    agent.fetcher.Metrics(out);
    agent.imgcheck.Metrics(out);
  });
  // Adds the inputs of one phase to the loop; those of earlier phases stay in it. With the present
  // table, kFirst adds row 0, kSiblings rows 1 to 4 and 6, and kConfig row 5.
  auto serveFrom = [&](Phase phase) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].phase != phase) continue;
      loop.Add(
          *sources[i],
          [&scanned, i, dispatch = inputs[i].dispatcher(agent, inputs[i])](const watch::Change& c) {
            // The flag is set only after the dispatcher has handled the end of the scan, so a wait
            // on it cannot end before that work is done.
            dispatch(c);
            if (c.op == watch::ChangeOp::kScanDone) scanned[i] = true;
          },
          inputs[i].dir);
    }
  };
  // True when each input whose phase is accepted has finished its first scan, and also when no
  // input is accepted.
  auto scannedAll = [&](bool (*concerned)(Phase)) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (concerned(inputs[i].phase) && !scanned[i]) return false;
    }
    return true;
  };

  Logf("Handling initial imgcheck Status\n");
  serveFrom(Phase::kFirst);
  if (!loop.ServeUntil([&] { return agent.imgcheckRestarted; })) return 1;
  Logf("Imgcheck reported restarted\n");

  Logf("Handling all inputs\n");
  serveFrom(Phase::kSiblings);
  // This covers imgcheck's directory too, since its restart marker alone does not show that its
  // scan ended. The config input is left out because it is not served yet: waiting for its flag
  // here would never end.
  if (!loop.ServeUntil([&] { return scannedAll([](Phase p) { return p != Phase::kConfig; }); })) return 1;
  Logf("Sibling status scans done; handling config\n");

  serveFrom(Phase::kConfig);
  if (!loop.ServeUntil([&] { return scannedAll([](Phase p) { return p == Phase::kConfig; }); })) return 1;
  // Not before the config scan is done: until then, a record whose instance has not been replayed
  // would look unclaimed and be released.
  agent.ReleaseUnclaimed();
  handleUnclaimedReleased(agent);
  replayed = true;
  loop.Ready();
  loop.Serve();
  return 1;
}

}  // namespace appsteward
