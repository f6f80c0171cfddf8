// Dispatch of one change to an input's handler table: read and decode the named record file and
// call the handler of the record's own type. Every step that logs without calling a handler
// drops the change.
#pragma once

#include <functional>
#include <string>
#include <type_traits>

#include "types/record.h"
#include "watch/change.h"

namespace watch {

// The handlers of an agent's own config directory, served against its status directory. A
// handler left empty is not called. (Each member has an initializer, so that a table written with
// designated initializers may leave any of them out.)
template <class Config, class Status>
struct ConfigHandlers {
  static_assert(std::is_base_of_v<types::ConfigRecord, Config> && std::is_base_of_v<types::StatusRecord, Status>);
  // A config without a status yet, or whose status asks for it (PendingAdd).
  std::function<void(const std::string& statusFilename, Config& config)> create = {};
  // A config with its status.
  std::function<void(const std::string& statusFilename, Config& config, Status& status)> modify = {};
  // A status whose config has gone, or that asks for it (PendingDelete).
  std::function<void(const std::string& statusFilename, Status& status)> remove = {};
  // The directory's "restart" marker is there.
  std::function<void()> restart = {};
  // The first scan and the deletion pass are served.
  std::function<void()> scanDone = {};
  // A status the owner already holds as decoded from the file now at `statusFilename`; it is
  // taken instead of reading the file again. False: read the file as usual.
  std::function<bool(const std::string& statusFilename, Status& status)> heldStatus = {};
};

// The handlers of a directory of records that another agent publishes. A handler left empty is
// not called.
template <class Status>
struct StatusHandlers {
  static_assert(std::is_base_of_v<types::Record, Status>);
  // A record is there; `key` is its file name less ".json".
  std::function<void(const std::string& key, Status& status)> modify = {};
  std::function<void(const std::string& key)> remove = {};
  // The directory's "restarted" marker is there.
  std::function<void()> restarted = {};
  // The first scan is served.
  std::function<void()> scanDone = {};
};

namespace dispatch_detail {

// What dispatch found a change to ask for, once it has read and checked what the change names.
enum class Step { kDrop, kCreate, kModify, kDelete, kMarker, kScanDone };

// For kCreate `config` is decoded, for kModify `config` and `status`, for kDelete `status`.
using HeldStatus = std::function<bool(const std::string& statusFilename, types::StatusRecord& status)>;
Step ResolveConfigChange(const Change& change, const std::string& configDir, const std::string& statusDir,
                         types::ConfigRecord& config, types::StatusRecord& status, std::string& statusFilename,
                         const HeldStatus& heldStatus = nullptr);
// For kModify `status` is decoded; `key` is set for kModify and kDelete.
Step ResolveStatusChange(const Change& change, const std::string& statusDir, types::Record& status, std::string& key);

template <class F, class... A>
void callIfSet(const F& handler, A&&... args) {
  if (handler) handler(std::forward<A>(args)...);
}

}  // namespace dispatch_detail

// Serves one change of the config directory `configDir`, whose status directory is `statusDir`.
template <class Config, class Status>
void DispatchConfigChange(const Change& change, const std::string& configDir, const std::string& statusDir,
                          const ConfigHandlers<Config, Status>& handlers) {
  using dispatch_detail::callIfSet;
  using dispatch_detail::Step;
  Config config;
  Status status;
  std::string statusFilename;
  dispatch_detail::HeldStatus held;
  if (handlers.heldStatus) {
    held = [&handlers](const std::string& filename, types::StatusRecord& record) {
      return handlers.heldStatus(filename, static_cast<Status&>(record));
    };
  }
  switch (dispatch_detail::ResolveConfigChange(change, configDir, statusDir, config, status, statusFilename, held)) {
    case Step::kDrop:
      break;
    case Step::kCreate:
      callIfSet(handlers.create, statusFilename, config);
      break;
    case Step::kModify:
      callIfSet(handlers.modify, statusFilename, config, status);
      break;
    case Step::kDelete:
      callIfSet(handlers.remove, statusFilename, status);
      break;
    case Step::kMarker:
      callIfSet(handlers.restart);
      break;
    case Step::kScanDone:
      callIfSet(handlers.scanDone);
      break;
  }
}

// Serves one change of `statusDir`, a directory of records published by another agent.
template <class Status>
void DispatchStatusChange(const Change& change, const std::string& statusDir, const StatusHandlers<Status>& handlers) {
  using dispatch_detail::callIfSet;
  using dispatch_detail::Step;
  Status status;
  std::string key;
  switch (dispatch_detail::ResolveStatusChange(change, statusDir, status, key)) {
    case Step::kDrop:
    case Step::kCreate:
      break;
    case Step::kModify:
      callIfSet(handlers.modify, key, status);
      break;
    case Step::kDelete:
      callIfSet(handlers.remove, key);
      break;
    case Step::kMarker:
      callIfSet(handlers.restarted);
      break;
    case Step::kScanDone:
      callIfSet(handlers.scanDone);
      break;
  }
}

}  // namespace watch
