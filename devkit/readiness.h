// Readiness and status for a service manager: one "READY=1" or "STATUS=..." datagram to the socket named by
// $NOTIFY_SOCKET, as systemd's notify protocol documents it. Without that variable it does nothing.
#pragma once

#include <string>

namespace devkit {

// Sends "READY=1". Returns an empty text on success or when no manager listens, else what failed.
std::string NotifyReady();
// Sends "STATUS=<text>", the line the service manager shows for the service; returns as NotifyReady.
std::string NotifyStatus(const std::string& text);

}  // namespace devkit
