// Dispatch of one change line: read and decode the named file and call the owner's handler.
#pragma once

#include <functional>
#include <string>

#include "types/record.h"

namespace watch {

// Handlers get records typed as a common base; each checks the type it serves.
using configCreateHandler = std::function<void(const std::string& statusFilename, types::KelConfig& config)>;
using configModifyHandler =
    std::function<void(const std::string& statusFilename, types::KelConfig& config, types::KelStatus& status)>;
using configDeleteHandler = std::function<void(const std::string& statusFilename, types::KelStatus& status)>;
using ConfigRestartHandler = std::function<void(bool done)>;
using statusCreateHandler = std::function<void(const std::string& key, types::Record& status)>;
using statusDeleteHandler = std::function<void(const std::string& key)>;
using StatusRestartHandler = std::function<void(bool done)>;

// Serves the agent's own config directory against its status directory. `handleRestart` may be null.
void HandleConfigStatusEvent(const std::string& change, const std::string& configDirname,
                             const std::string& statusDirname, types::KelConfig& config, types::KelStatus& status,
                             const configCreateHandler& handleCreate, const configModifyHandler& handleModify,
                             const configDeleteHandler& handleDelete, const ConfigRestartHandler* handleRestart);

// Serves a directory of records published by another agent. `handleRestart` may be null.
void HandleStatusEvent(const std::string& change, const std::string& statusDirname, types::Record& status,
                       const statusCreateHandler& statusCreateFunc, const statusDeleteHandler& statusDeleteFunc,
                       const StatusRestartHandler* handleRestart);

}  // namespace watch
