// QEMU's control protocol (QMP) as vmrunner speaks it: one short connection per command to the
// guest's control socket, which outlives vmrunner with the guest.
#pragma once

#include <chrono>
#include <string>

#include "types/result.h"

namespace devkit {

// How long QEMU has for its greeting and for each reply.
inline constexpr std::chrono::milliseconds kQmpReplyLimit{2000};
// The longest line of QMP read; a longer one fails the command.
inline constexpr size_t kQmpLineLimit = 64 * 1024;

// Connects to the socket at `path`, enters command mode and runs `command` ("system_powerdown");
// gives QEMU's reply line, or an error (QEMU's own error reply included).
types::Result<std::string> QmpExecute(const std::string& path, const std::string& command);

}  // namespace devkit
