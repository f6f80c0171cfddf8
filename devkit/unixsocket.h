// Stream sockets on paths, as vmrunner uses them for each guest's console and control socket.
#pragma once

#include <string>

#include "types/result.h"

namespace devkit {

// A socket listening at `path`, replacing whatever was there.
types::Result<int> ListenUnix(const std::string& path);
// A connection to the socket at `path`.
types::Result<int> ConnectUnix(const std::string& path);

}  // namespace devkit
